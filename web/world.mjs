// The world's country outlines as the console ships them: the small-scale outlines of
// world-atlas simplified and quantised at build time to what the map draws, decoded, cut at
// 180° and projected, each country as the SVG path that the map draws (see drawnWorld). The
// console imports them as the module "virtual:world-outlines"; Vite and Vitest make it
// through the plugin below, so that no browser simplifies, decodes or projects.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { feature } from "topojson-client";
// TypeScript: only Vite and Vitest load this module, and both compile it on the way.
import { fixFeature } from "./src/stats/map/antimeridian.ts";

export const WORLD_MODULE = "virtual:world-outlines";
const RESOLVED = "\0" + WORLD_MODULE;

// A point may move this far (in degrees) from the source outline: about half a pixel on the
// widest map at its first zoom level, where 360 degrees are at most about 1,000 pixels wide.
export const TOLERANCE = 0.2;
// Grid of the shipped coordinates: 5,000 steps across the bounding box, 0.072 degrees of
// longitude (a fifth of a pixel there) or finer.
export const QUANTUM = 5_000;

// The arcs of a quantised topology in degrees.
function decodeArcs(topo) {
  const [sx, sy] = topo.transform.scale;
  const [tx, ty] = topo.transform.translate;
  return topo.arcs.map((arc) => {
    let x = 0;
    let y = 0;
    return arc.map(([dx, dy]) => {
      x += dx;
      y += dy;
      return [x * sx + tx, y * sy + ty];
    });
  });
}

function distance(p, a, b) {
  const dx = b[0] - a[0];
  const dy = b[1] - a[1];
  const len = dx * dx + dy * dy;
  if (len === 0) return Math.hypot(p[0] - a[0], p[1] - a[1]);
  const t = Math.max(0, Math.min(1, ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / len));
  return Math.hypot(p[0] - a[0] - t * dx, p[1] - a[1] - t * dy);
}

// The indices of the points of pts[from..to] that Douglas and Peucker's method keeps.
function keep(pts, from, to, tolerance, kept) {
  let far = -1;
  let worst = tolerance;
  for (let i = from + 1; i < to; i++) {
    const d = distance(pts[i], pts[from], pts[to]);
    if (d > worst) {
      worst = d;
      far = i;
    }
  }
  if (far < 0) return;
  kept[far] = true;
  keep(pts, from, far, tolerance, kept);
  keep(pts, far, to, tolerance, kept);
}

// An arc with the points it can do without left out; its ends stay, so arcs shared by two
// countries still meet. A closed arc (an island's whole coast) keeps at least the two points
// farthest from its start, so that its ring stays a ring.
export function simplifyArc(pts, tolerance = TOLERANCE) {
  const n = pts.length;
  if (n <= 2) return pts;
  const kept = new Array(n).fill(false);
  kept[0] = kept[n - 1] = true;
  const closed = pts[0][0] === pts[n - 1][0] && pts[0][1] === pts[n - 1][1];
  if (closed) {
    let far = 1;
    for (let i = 1; i < n - 1; i++) {
      if (distance(pts[i], pts[0], pts[0]) > distance(pts[far], pts[0], pts[0])) far = i;
    }
    let next = far === 1 ? 2 : 1;
    for (let i = 1; i < n - 1; i++) {
      if (i !== far && distance(pts[i], pts[0], pts[far]) > distance(pts[next], pts[0], pts[far])) next = i;
    }
    kept[far] = kept[next] = true;
    const marks = [0, far, next, n - 1].sort((a, b) => a - b);
    for (let k = 0; k + 1 < marks.length; k++) keep(pts, marks[k], marks[k + 1], tolerance, kept);
  } else {
    keep(pts, 0, n - 1, tolerance, kept);
  }
  return pts.filter((_, i) => kept[i]);
}

// The topology with simplified arcs on a grid of QUANTUM steps, delta-encoded, and only its
// countries.
export function simplifyTopology(topo, tolerance = TOLERANCE, quantum = QUANTUM) {
  const [x0, y0, x1, y1] = topo.bbox;
  const sx = (x1 - x0) / (quantum - 1);
  const sy = (y1 - y0) / (quantum - 1);
  const source = decodeArcs(topo);
  const simple = source.map((arc) => simplifyArc(arc, tolerance));
  // A small island of two nearly straight arcs would become a line: the arcs of a ring left
  // with fewer than three corners keep every point.
  const rings = [];
  const walk = (a) => (typeof a[0] === "number" ? rings.push(a) : a.forEach(walk));
  for (const g of topo.objects.countries.geometries) if (g.arcs) walk(g.arcs);
  for (const ring of rings) {
    const arcOf = (i) => (i < 0 ? ~i : i);
    const corners = ring.reduce((n, i) => n + simple[arcOf(i)].length - 1, 0);
    if (corners < 3) for (const i of ring) simple[arcOf(i)] = source[arcOf(i)];
  }
  const arcs = simple.map((pts) => {
    const out = [];
    let px = 0;
    let py = 0;
    pts.forEach(([x, y], i) => {
      const qx = Math.round((x - x0) / sx);
      const qy = Math.round((y - y0) / sy);
      // A point that falls on its neighbour's grid step adds nothing; an arc's ends stay.
      if (i > 0 && i < pts.length - 1 && qx === px && qy === py) return;
      out.push(out.length === 0 ? [qx, qy] : [qx - px, qy - py]);
      px = qx;
      py = qy;
    });
    return out;
  });
  return {
    type: "Topology",
    bbox: topo.bbox,
    transform: { scale: [sx, sy], translate: [x0, y0] },
    objects: { countries: topo.objects.countries },
    arcs,
  };
}

// The source outlines, as world-atlas ships them.
export function sourceTopology() {
  const path = createRequire(import.meta.url).resolve("world-atlas/countries-110m.json");
  return JSON.parse(readFileSync(path, "utf8"));
}

// The width and height of the square of Web Mercator (latitudes to ±MAX_LATITUDE, as the map's
// projection clamps them) in the units of the shipped paths: a fifth of a pixel on the widest
// map at its first zoom level, as fine as the outlines' own grid.
export const WORLD_SIZE = 5_000;
export const MAX_LATITUDE = 85.0511287798;

// A longitude and latitude in units of the square, from its north-west corner, rounded.
export function project([lon, lat]) {
  const s = Math.sin((Math.max(-MAX_LATITUDE, Math.min(MAX_LATITUDE, lat)) * Math.PI) / 180);
  return [
    Math.round(((lon + 180) / 360) * WORLD_SIZE),
    Math.round((0.5 - Math.log((1 + s) / (1 - s)) / (4 * Math.PI)) * WORLD_SIZE),
  ];
}

// Numbers as an SVG path writes them: a minus sign separates as well as a space.
const numbers = (ns) => ns.map((n, i) => (i > 0 && n >= 0 ? " " : "") + n).join("");

// A ring as a path's closed subpath: its start, then each step from the point before, with
// the steps that rounding made nothing and the closing step left out.
function ringPath(ring) {
  const pts = ring.map(project);
  if (pts.length > 1) {
    const [a, b] = [pts[0], pts[pts.length - 1]];
    if (a[0] === b[0] && a[1] === b[1]) pts.pop();
  }
  if (pts.length === 0) return "";
  const steps = [];
  for (let i = 1; i < pts.length; i++) {
    const dx = pts[i][0] - pts[i - 1][0];
    const dy = pts[i][1] - pts[i - 1][1];
    if (dx !== 0 || dy !== 0) steps.push(dx, dy);
  }
  return `M${numbers(pts[0])}${steps.length ? "l" + numbers(steps) : ""}z`;
}

// The polygons of a Polygon or MultiPolygon.
const polygonsOf = (g) =>
  g.type === "Polygon" ? [g.coordinates] : g.type === "MultiPolygon" ? g.coordinates : [];

// The countries of a topology as GeoJSON features, each cut at 180° so that it lies once
// inside longitudes -180 to 180.
export function countryFeatures(topo) {
  return feature(topo, topo.objects.countries).features.map(fixFeature);
}

// The countries as the map draws them, in the source's order: each with its numeric id (when
// it has one), its name in the source, its southernmost and northernmost latitude (before the
// projection clamps them) and its path in the square of `size` units, every ring a subpath to
// fill even-odd; `maxLatitude` is the latitude of the square's top edge.
export function drawnWorld(topo = simplifyTopology(sourceTopology())) {
  const countries = countryFeatures(topo).map((f) => {
    const rings = polygonsOf(f.geometry).flat();
    const lats = rings.flat().map((p) => p[1]);
    return {
      ...(f.id !== undefined && { id: String(f.id) }),
      name: String(f.properties?.name ?? ""),
      south: Math.min(90, ...lats),
      north: Math.max(-90, ...lats),
      path: rings.map(ringPath).join(""),
    };
  });
  return { size: WORLD_SIZE, maxLatitude: MAX_LATITUDE, countries };
}

export function worldOutlines() {
  return {
    name: "world-outlines",
    resolveId: (id) => (id === WORLD_MODULE ? RESOLVED : undefined),
    load(id) {
      if (id !== RESOLVED) return undefined;
      return `export default JSON.parse(${JSON.stringify(JSON.stringify(drawnWorld()))});`;
    },
  };
}
