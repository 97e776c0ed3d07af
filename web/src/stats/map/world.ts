import world from "virtual:world-outlines";

// The countries as the map draws them: paths in a square of WORLD_SIZE units that spans the
// projection's whole world, made at build time.
export const WORLD_SIZE = world.size;
export const MAX_LATITUDE = world.maxLatitude;
export const COUNTRIES = world.countries;

// Each country's southernmost and northernmost latitude, by its id.
export const COUNTRY_LATITUDES: Map<string, [number, number]> = new Map(
  COUNTRIES.flatMap((c) => (c.id !== undefined ? [[c.id, [c.south, c.north]]] : [])),
);
