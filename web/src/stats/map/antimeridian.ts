// Rewrites country outlines so that none draws a stripe across the whole map: rings that
// cross longitude 180 are unwrapped and cut there, the part beyond 180 moving to the other
// edge of the map, and a ring around a pole is closed along that pole. Every country is drawn
// once, inside longitudes -180 to 180.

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

interface Crossing {
  edge: number; // the ring's edge from point `edge` to the next
  lat: number;
  entering: boolean; // into the kept side
}

// The rings of the part of `ring` on one side of the meridian `at`: east (longitude above
// `at`) or west (at most `at`). Where the ring leaves that side, its piece runs along the
// meridian to where the ring comes back; for a simple ring the stretches of the meridian
// inside it join, in latitude order, one exit to one entry.
export function cutRing(ring: Ring, at: number, east: boolean): Ring[] {
  const pts = ring.slice();
  if (pts.length > 1) {
    const a = pts[0];
    const b = pts[pts.length - 1];
    if (a[0] === b[0] && a[1] === b[1]) pts.pop();
  }
  const n = pts.length;
  const kept = (p: Position) => p[0] > at === east;
  const crossings: Crossing[] = [];
  for (let i = 0; i < n; i++) {
    const a = pts[i];
    const b = pts[(i + 1) % n];
    if (kept(a) === kept(b)) continue;
    const t = (at - a[0]) / (b[0] - a[0]);
    crossings.push({ edge: i, lat: a[1] + t * (b[1] - a[1]), entering: kept(b) });
  }
  if (crossings.length === 0) return n > 0 && kept(pts[0]) ? [ring] : [];

  // One chain per entry: from the entry along the ring to the next exit.
  const chains = new Map<Crossing, { points: Ring; exit: Crossing }>();
  crossings.forEach((c, k) => {
    if (!c.entering) return;
    // Crossings are in the ring's order, so the next one is the exit.
    const exit = crossings[(k + 1) % crossings.length];
    const points: Ring = [[at, c.lat]];
    for (let i = (c.edge + 1) % n; ; i = (i + 1) % n) {
      points.push(pts[i]);
      if (i === exit.edge) break;
    }
    points.push([at, exit.lat]);
    chains.set(c, { points, exit });
  });
  const byLat = [...crossings].sort((x, y) => x.lat - y.lat);
  const partner = new Map<Crossing, Crossing>();
  for (let i = 0; i + 1 < byLat.length; i += 2) {
    partner.set(byLat[i], byLat[i + 1]);
    partner.set(byLat[i + 1], byLat[i]);
  }

  const out: Ring[] = [];
  const done = new Set<Crossing>();
  for (const first of chains.keys()) {
    if (done.has(first)) continue;
    const piece: Ring = [];
    let entry: Crossing | undefined = first;
    while (entry && !done.has(entry)) {
      done.add(entry);
      const chain = chains.get(entry);
      if (!chain) break;
      piece.push(...chain.points);
      entry = partner.get(chain.exit);
    }
    piece.push(piece[0]);
    out.push(piece);
  }
  return out;
}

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
  // The unwrapped outer ring begins inside the map, so it reaches across one border at most:
  // the part beyond it moves by a whole turn to the other edge.
  let at: number;
  if (hi > 180) at = 180;
  else if (lo < -180) at = -180;
  else return [[outer, ...holes]];
  const out: PolygonCoords[] = [];
  for (const beyond of [false, true]) {
    const east = beyond === at > 0;
    const by = beyond ? -Math.sign(at) * 360 : 0;
    const rings = cutRing(outer, at, east).map((r) => shiftRing(r, by));
    const cutHoles = holes.flatMap((h) => cutRing(h, at, east)).map((r) => shiftRing(r, by));
    // A hole goes with the first piece of its side: the pieces of one country are filled
    // as one shape, so the hole is left open wherever it lies.
    rings.forEach((r, i) => out.push(i === 0 ? [r, ...cutHoles] : [r]));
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
