import { feature } from "topojson-client";
import topology from "virtual:world-outlines";
import { fixFeature, type Feature } from "./antimeridian";

// The world's country outlines, decoded and fixed once when this module loads.
function decode(): Feature[] {
  const topo = topology as unknown as Parameters<typeof feature>[0];
  const fc = feature(topo, topo.objects.countries) as unknown as { features: Feature[] };
  return fc.features.map(fixFeature);
}

export const COUNTRY_FEATURES: Feature[] = decode();

// Each country's southernmost and northernmost latitude, by its id.
export const COUNTRY_LATITUDES: Map<string, [number, number]> = new Map(
  COUNTRY_FEATURES.filter((f) => f.id !== undefined).map((f) => {
    let south = 90;
    let north = -90;
    const walk = (c: unknown): void => {
      if (!Array.isArray(c)) return;
      if (typeof c[0] === "number") {
        south = Math.min(south, c[1] as number);
        north = Math.max(north, c[1] as number);
      } else c.forEach(walk);
    };
    walk(f.geometry.coordinates);
    return [String(f.id), [south, north]];
  }),
);
