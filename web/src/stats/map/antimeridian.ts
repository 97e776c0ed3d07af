// Rewrites country outlines so that none draws a stripe across the whole map: rings that
// cross longitude 180 are unwrapped and drawn as copies on both edges, and a ring around a
// pole is closed along that pole.

export type Position = number[];
export type Ring = Position[];
export type PolygonCoords = Ring[];

export interface Geometry {
  type: string;
  coordinates?: unknown;
  [k: string]: unknown;
}

export interface Feature<G = Geometry> {
  type: "Feature";
  id?: string | number;
  properties: Record<string, unknown> | null;
  geometry: G;
}

// The ring made continuous: every jump of more than 180 degrees between neighbours moves
// the rest of the ring by a whole turn.
export function unwrapRing(ring: Ring): Ring {
  let offset = 0;
  return ring.map((p, i) => {
    if (i > 0) {
      const d = p[0] - ring[i - 1][0];
      if (d > 180) offset -= 360;
      else if (d < -180) offset += 360;
    }
    return [p[0] + offset, ...p.slice(1)];
  });
}

function lonRange(ring: Ring): [number, number] {
  let lo = Infinity;
  let hi = -Infinity;
  for (const p of ring) {
    if (p[0] < lo) lo = p[0];
    if (p[0] > hi) hi = p[0];
  }
  return [lo, hi];
}

const mid = (ring: Ring) => {
  const [lo, hi] = lonRange(ring);
  return (lo + hi) / 2;
};

const shiftRing = (ring: Ring, by: number): Ring => ring.map((p) => [p[0] + by, ...p.slice(1)]);

// One polygon (outer ring, then holes) as the polygons to draw in its place.
export function fixPolygon(poly: PolygonCoords): PolygonCoords[] {
  if (poly.length === 0 || poly[0].length === 0) return [poly];
  const outer = unwrapRing(poly[0]);
  const m = mid(outer);
  const holes = poly.slice(1).map((h) => {
    const u = unwrapRing(h);
    // Math.round rounds halves up, towards +infinity.
    return shiftRing(u, 360 * Math.round(m / 360 - mid(u) / 360));
  });
  const [lo, hi] = lonRange(outer);
  if (hi - lo >= 359.9) {
    const ring = outer.slice();
    if (ring.length >= 2) {
      const a = ring[ring.length - 1];
      const b = ring[ring.length - 2];
      if (a[0] === b[0] && a[1] === b[1]) ring.pop();
    }
    const meanLat = ring.reduce((s, p) => s + p[1], 0) / ring.length;
    const pole = meanLat < 0 ? -90 : 90;
    ring.push([ring[ring.length - 1][0], pole], [ring[0][0], pole]);
    return [[ring, ...holes]];
  }
  const out: PolygonCoords[] = [];
  for (const k of [-1, 0, 1]) {
    if (hi + 360 * k > -180 && lo + 360 * k < 180) {
      out.push([shiftRing(outer, 360 * k), ...holes.map((h) => shiftRing(h, 360 * k))]);
    }
  }
  return out.length > 0 ? out : [[outer, ...holes]];
}

export function fixGeometry(g: Geometry): Geometry {
  if (g.type === "Polygon") {
    const parts = fixPolygon(g.coordinates as PolygonCoords);
    return parts.length === 1
      ? { ...g, coordinates: parts[0] }
      : { ...g, type: "MultiPolygon", coordinates: parts };
  }
  if (g.type === "MultiPolygon") {
    const polys = g.coordinates as PolygonCoords[];
    return { ...g, coordinates: polys.flatMap(fixPolygon) };
  }
  return g;
}

export function fixFeature<F extends Feature>(f: F): F {
  return f.geometry ? { ...f, geometry: fixGeometry(f.geometry) } : f;
}
