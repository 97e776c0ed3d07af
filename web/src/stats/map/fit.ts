// How large the world is drawn in the map's box and where the view is centred, so that the
// whole turn of longitude and a band of latitudes fit the box whatever its shape.

// The band that the view always shows, and the latitude that it is centred on when the box
// has room to spare; the projection cannot go past 85 degrees.
export const MIN_NORTH = 75;
export const MIN_SOUTH = -56;
export const CENTRE_LAT = 25;
export const CENTRE_LON = 10;
const LIMIT = 85;

// Web Mercator's y of a latitude and back, in radians of a world 2π wide.
export const mercY = (lat: number) => Math.log(Math.tan(Math.PI / 4 + (lat * Math.PI) / 360));
export const latOf = (y: number) => (360 / Math.PI) * Math.atan(Math.exp(y)) - 90;

export interface View {
  // The pixel width of the whole world (360 degrees) at the map's first zoom level.
  world: number;
  centre: [number, number];
}

// The band to show: MIN_SOUTH to MIN_NORTH widened to take in every given [south, north]
// extent (the countries with clicks), within the projection's limits.
export function bandFor(extents: Iterable<[number, number]>): [number, number] {
  let south = MIN_SOUTH;
  let north = MIN_NORTH;
  for (const [s, n] of extents) {
    south = Math.min(south, s);
    north = Math.max(north, n);
  }
  return [Math.max(-LIMIT, south), Math.min(LIMIT, north)];
}

// The world as wide as the box or as wide as lets the band fill the box's height, whichever
// is smaller; the view is centred on CENTRE_LAT when the band fits around it, else moved
// just as far as the band needs. Longitude: the world is narrower than the box or as wide,
// and the map centres it.
export function fitView(width: number, height: number, [south, north]: [number, number]): View {
  const band = mercY(north) - mercY(south);
  const world = Math.max(1, Math.floor(Math.min(width, (height * 2 * Math.PI) / band)));
  const half = (height / world) * Math.PI;
  const y = Math.min(Math.max(mercY(CENTRE_LAT), mercY(north) - half), mercY(south) + half);
  return { world, centre: [latOf(y), CENTRE_LON] };
}
