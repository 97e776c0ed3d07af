import { feature } from "topojson-client";
import topology from "world-atlas/countries-110m.json";
import { fixFeature, type Feature } from "./antimeridian";

// The world's country outlines, decoded and fixed once when this module loads.
function decode(): Feature[] {
  const topo = topology as unknown as Parameters<typeof feature>[0];
  const fc = feature(topo, topo.objects.countries) as unknown as { features: Feature[] };
  return fc.features.map(fixFeature);
}

export const COUNTRY_FEATURES: Feature[] = decode();
