import { feature } from "topojson-client";
import type { GeometryCollection, Topology } from "topojson-specification";
import topology from "world-atlas/countries-110m.json";
import { fixFeature, type Feature } from "./antimeridian";

// The world's country outlines, decoded and fixed once when this module loads.
function decode(): Feature[] {
  const topo = topology as unknown as Topology<{ countries: GeometryCollection }>;
  const fc = feature(topo, topo.objects.countries) as unknown as { features: Feature[] };
  return fc.features.map(fixFeature);
}

export const COUNTRY_FEATURES: Feature[] = decode();
