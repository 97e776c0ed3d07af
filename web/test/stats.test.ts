import { describe, expect, it } from "vitest";
import { countryName, numericCode, sumByNumeric } from "../src/stats/shared/countries";
import { colourFor, fillDays } from "../src/stats/shared/series";
import { feature } from "topojson-client";
import world from "virtual:world-outlines";
import {
  countryFeatures,
  MAX_LATITUDE,
  project,
  QUANTUM,
  simplifyArc,
  simplifyTopology,
  sourceTopology,
  TOLERANCE,
  WORLD_SIZE,
} from "../world.mjs";
import {
  fixGeometry,
  fixPolygon,
  unwrapRing,
  type Feature,
  type Geometry,
  type PolygonCoords,
  type Position,
} from "../src/stats/map/antimeridian";
import { COUNTRIES, COUNTRY_LATITUDES } from "../src/stats/map/world";
import {
  bandFor,
  CENTRE_LAT,
  CENTRE_LON,
  fitView,
  latOf,
  mercY,
  MIN_NORTH,
  MIN_SOUTH,
} from "../src/stats/map/fit";

// The outlines as the build simplifies them, and their countries cut at 180°.
const topology = simplifyTopology(sourceTopology());
const COUNTRY_FEATURES = countryFeatures(topology) as Feature[];

describe("fillDays", () => {
  const now = new Date("2026-03-10T23:30:00Z");

  it("gives one point per day of the window, oldest first, zeros where the answer has none", () => {
    const pts = fillDays(
      [
        { day: "2026-03-10", count: 5 },
        { day: "2026-03-08", count: 2 },
        { day: "2026-03-04", count: 1 },
      ],
      7,
      now,
    );
    expect(pts.map((p) => p.day)).toEqual([
      "2026-03-04",
      "2026-03-05",
      "2026-03-06",
      "2026-03-07",
      "2026-03-08",
      "2026-03-09",
      "2026-03-10",
    ]);
    expect(pts.map((p) => p.count)).toEqual([1, 0, 0, 0, 2, 0, 5]);
  });

  it("drops days outside the window and crosses month and year ends in UTC", () => {
    const pts = fillDays(
      [
        { day: "2025-12-30", count: 9 },
        { day: "2026-01-01", count: 3 },
        { day: "2026-01-03", count: 4 },
      ],
      3,
      new Date("2026-01-02T00:10:00+02:00"), // still 1 January in UTC
    );
    expect(pts).toEqual([
      { day: "2025-12-30", count: 9 },
      { day: "2025-12-31", count: 0 },
      { day: "2026-01-01", count: 3 },
    ]);
  });
});

describe("colourFor", () => {
  it.each([
    [100, "#1e3a8a"],
    [81, "#1e3a8a"],
    [80, "#1d4ed8"],
    [60, "#3b82f6"],
    [41, "#3b82f6"],
    [40, "#93c5fd"],
    [21, "#93c5fd"],
    [20, "#dbeafe"],
    [1, "#dbeafe"],
    [0.001, "#dbeafe"],
    [0, "#e2e8f0"],
    [-3, "#e2e8f0"],
  ])("count %s of 100 is %s", (count, colour) => {
    expect(colourFor(count, 100)).toBe(colour);
  });

  it("is grey for any count when the maximum is 0", () => {
    expect(colourFor(5, 0)).toBe("#e2e8f0");
  });
});

describe("country codes", () => {
  it("sums two-letter codes in any case on one numeric code and leaves unknown ones out", () => {
    const sums = sumByNumeric([
      { key: "se", count: 2 },
      { key: "SE", count: 3 },
      { key: "us", count: 1 },
      { key: "XX", count: 7 },
      { key: "", count: 1 },
    ]);
    expect([...sums].sort()).toEqual([
      ["752", 5],
      ["840", 1],
    ]);
  });

  it.each([
    ["se", "en", "Sweden"],
    ["SE", "sv", "Sverige"],
    ["752", "sv", "Sverige"],
    ["36", "en", "Australia"],
    ["de", "xx", "Germany"],
    ["zz", "en", "ZZ"],
    ["999", "en", "999"],
  ])("name of %s in %s is %s", (code, lang, name) => {
    expect(countryName(code, lang)).toBe(name);
  });

  it("converts every numeric id of the built-in outlines back to a name", () => {
    const ids = COUNTRIES.map((c) => c.id).filter((id) => id !== undefined);
    expect(ids.length).toBeGreaterThan(170);
    const unnamed = ids.filter((id) => /^\d+$/.test(countryName(String(id), "en")));
    expect(unnamed).toEqual([]);
    expect(numericCode("se")).toBe("752");
  });
});

// Longitudes of every ring of every polygon of a geometry.
function polygons(g: Geometry): PolygonCoords[] {
  return g.type === "Polygon" ? [g.coordinates as PolygonCoords] : (g.coordinates as PolygonCoords[]);
}

function maxJump(poly: PolygonCoords): number {
  let jump = 0;
  for (const ring of poly) {
    for (let i = 1; i < ring.length; i++) {
      // The edge along a pole that closes a ring around it runs at the map's border.
      if (Math.abs(ring[i][1]) === 90 && ring[i][1] === ring[i - 1][1]) continue;
      jump = Math.max(jump, Math.abs(ring[i][0] - ring[i - 1][0]));
    }
  }
  return jump;
}

// The area a polygon covers on the longitude-latitude plane: its outer ring less its holes.
function area(poly: PolygonCoords): number {
  const ringArea = (r: Position[]) => {
    let a = 0;
    for (let i = 0; i + 1 < r.length; i++) a += r[i][0] * r[i + 1][1] - r[i + 1][0] * r[i][1];
    return Math.abs(a / 2);
  };
  const [outer, ...holes] = poly.map(unwrapRing);
  return ringArea(outer) - holes.reduce((s, h) => s + ringArea(h), 0);
}
const totalArea = (g: Geometry) => polygons(g).reduce((s, p) => s + area(p), 0);
const lonsOf = (poly: PolygonCoords) => poly.flatMap((r) => r.map((p) => p[0]));

describe("antimeridian fix", () => {
  // An island from 178°E across 180° to 178°W, as the outline data writes it.
  const across: PolygonCoords = [
    [
      [178, -16],
      [180, -16],
      [-178, -16],
      [-178, -18],
      [-180, -18],
      [178, -18],
      [178, -16],
    ],
  ];

  it("cuts a ring across 180° into one piece on each edge of the map, nothing copied", () => {
    const parts = fixPolygon(across);
    expect(parts).toHaveLength(2);
    for (const p of parts) expect(maxJump(p)).toBeLessThanOrEqual(4);
    const ranges = parts.map((p) => [Math.min(...lonsOf(p)), Math.max(...lonsOf(p))]);
    expect(ranges.sort((a, b) => a[0] - b[0])).toEqual([
      [-180, -178],
      [178, 180],
    ]);
    const g = fixGeometry({ type: "Polygon", coordinates: across });
    expect(g.type).toBe("MultiPolygon");
    expect(totalArea(g)).toBeCloseTo(8, 9);
  });

  // A ring shaped like a C across 180°: its back on one side, its two arms on the other, so
  // that the cut meets the ring four times.
  const west = (x: number) => 360 - x; // mirrors a longitude across 180°
  const cShape = [
    [175, 0],
    [185, 0],
    [185, 30],
    [175, 30],
    [175, 20],
    [182, 20],
    [182, 10],
    [175, 10],
    [175, 0],
  ];
  it.each([
    ["back east of 180°", cShape, 2, 1],
    ["back west of 180°", cShape.map(([x, y]) => [west(x), y]), 1, 2],
  ])("cuts a C-shaped ring with its %s into whole pieces", (_, ring, westPieces, eastPieces) => {
    const parts = fixPolygon([ring]);
    const onWest = parts.filter((p) => Math.min(...lonsOf(p)) >= 0); // up to 180°E
    const onEast = parts.filter((p) => Math.max(...lonsOf(p)) <= 0); // from 180°W
    expect([onWest.length, onEast.length]).toEqual([westPieces, eastPieces]);
    expect(onWest.length + onEast.length).toBe(parts.length);
    const sum = parts.reduce((s, p) => s + area(p), 0);
    expect(sum).toBeCloseTo(230, 9); // 10 × 30 less the 7 × 10 notch
    for (const p of parts) expect(maxJump(p)).toBeLessThanOrEqual(10);
  });

  it("leaves a polygon away from 180° as one Polygon, unchanged", () => {
    const sweden: PolygonCoords = [
      [
        [11, 58],
        [24, 66],
        [18, 69],
        [11, 58],
      ],
    ];
    expect(fixGeometry({ type: "Polygon", coordinates: sweden })).toEqual({
      type: "Polygon",
      coordinates: sweden,
    });
  });

  it("closes a ring around the south pole along latitude -90 without copies", () => {
    const ring = [];
    for (let lon = -180; lon <= 180; lon += 30) ring.push([lon, -70]);
    ring.push([180, -70]); // a repeated last point is dropped
    const [poly, ...rest] = fixPolygon([ring]);
    expect(rest).toEqual([]);
    const out = poly[0];
    expect(out.slice(-2)).toEqual([
      [180, -90],
      [-180, -90],
    ]);
    expect(out.filter((p) => p[0] === 180 && p[1] === -70)).toHaveLength(1);
  });

  it("keeps a hole inside the piece of its side of 180°", () => {
    const outer = [
      [170, 10],
      [-170, 10],
      [-170, -10],
      [170, -10],
      [170, 10],
    ];
    // The hole is written on the other side of 180° from where the unwrapped outer ring lies.
    const hole = [
      [-175, 5],
      [-175, -5],
      [-178, -5],
      [-178, 5],
      [-175, 5],
    ];
    const parts = fixPolygon([outer, hole]);
    expect(parts).toHaveLength(2);
    const withHole = parts.filter((p) => p.length === 2);
    expect(withHole).toHaveLength(1);
    const [o, h] = withHole[0];
    expect([Math.min(...o.map((p) => p[0])), Math.max(...o.map((p) => p[0]))]).toEqual([-180, -170]);
    expect(h.map((p) => p[0]).sort()).toEqual([-175, -175, -175, -178, -178]);
    expect(parts.reduce((s, p) => s + area(p), 0)).toBeCloseTo(400 - 30, 9);
  });

  it("draws every country of the built-in world once, inside the map and without a stripe", () => {
    const topo = topology as unknown as Parameters<typeof feature>[0];
    const raw = (feature(topo, topo.objects.countries) as unknown as { features: Feature[] }).features;
    for (const [i, f] of COUNTRY_FEATURES.entries()) {
      const name = String(f.properties?.name);
      for (const p of polygons(f.geometry)) {
        expect(maxJump(p), name).toBeLessThan(180);
        for (const lon of lonsOf(p)) expect(Math.abs(lon), name).toBeLessThanOrEqual(180);
      }
      // Not closed along a pole, a country covers what its source outline covers: a copy
      // would add to it.
      if (f.id !== "010") expect(totalArea(f.geometry), name).toBeCloseTo(totalArea(raw[i].geometry), 6);
    }
    for (const id of ["643", "242"]) {
      const lons = polygons(COUNTRY_FEATURES.find((f) => f.id === id)!.geometry).flatMap(lonsOf);
      expect(Math.min(...lons), id).toBeLessThan(-178);
      expect(Math.max(...lons), id).toBeGreaterThan(178);
    }
    const antarctica = COUNTRY_FEATURES.find((f) => f.id === "010")!;
    const lats = polygons(antarctica.geometry).flatMap((p) => p[0].map((x) => x[1]));
    expect(lats).toContain(-90);
  });
});

describe("world outlines as shipped", () => {
  type Topo = Parameters<typeof feature>[0];
  const countries = (t: unknown) =>
    (feature(t as Topo, (t as Topo).objects.countries) as unknown as { features: Feature[] }).features;
  const box = (g: Geometry) => {
    const ps = polygons(g).flatMap((p) => p.flat());
    const lons = ps.map((p) => p[0]);
    const lats = ps.map((p) => p[1]);
    return [Math.min(...lons), Math.min(...lats), Math.max(...lons), Math.max(...lats)];
  };

  it("keep every country of the source, in place, with fewer points and no ring gone flat", () => {
    const source = sourceTopology();
    const before = countries(source);
    const after = countries(topology);
    expect(after.map((f) => [f.id, f.properties?.name])).toEqual(
      before.map((f) => [f.id, f.properties?.name]),
    );
    // A grid step and the tolerance are all an outline's edge may move by.
    const slack = TOLERANCE + (360 / QUANTUM) * 2;
    for (const [i, f] of after.entries()) {
      const name = String(f.properties?.name);
      const [b, a] = [box(before[i].geometry), box(f.geometry)];
      for (let k = 0; k < 4; k++) expect(Math.abs(a[k] - b[k]), name).toBeLessThan(slack);
      // The source has a ring of one point (North Korea's); no other ring may become one.
      const corners = (g: Geometry) =>
        polygons(g)
          .flat()
          .map((ring) => new Set(ring.map((p) => p.join())).size);
      const had = corners(before[i].geometry);
      corners(f.geometry).forEach((n, r) => expect(n, name).toBeGreaterThanOrEqual(Math.min(3, had[r])));
    }
    const points = (t: { arcs: unknown[][] }) => t.arcs.reduce((n, a) => n + a.length, 0);
    expect(points(topology)).toBeLessThan(points(source) * 0.7);
    expect(Object.keys(topology.objects)).toEqual(["countries"]);
  });

  it("simplify an arc within the tolerance, its ends kept, a closed one still a ring", () => {
    const wavy: [number, number][] = Array.from({ length: 41 }, (_, i) => [i * 0.5, i % 2 ? 0.05 : -0.05]);
    expect(simplifyArc(wavy, 0.2)).toEqual([wavy[0], wavy[40]]);
    const bent: [number, number][] = [
      [0, 0],
      [1, 0.55],
      [2, 1],
      [3, 0.45],
      [4, 0],
    ];
    expect(simplifyArc(bent, 0.2)).toEqual([bent[0], bent[2], bent[4]]);
    const island: [number, number][] = [
      [0, 0],
      [0.05, 0.01],
      [0.1, 0],
      [0.1, 0.1],
      [0, 0.1],
      [0, 0],
    ];
    const ring = simplifyArc(island, 1);
    expect(ring[0]).toEqual(ring[ring.length - 1]);
    expect(ring.length).toBeGreaterThanOrEqual(4);
  });
});

describe("countries as drawn", () => {
  // The absolute points of each subpath of a drawn path.
  const subpaths = (path: string) =>
    [...path.matchAll(/M([^Mz]*)z/g)].map(([, body]) => {
      const [x0, y0, ...steps] = (body.match(/-?\d+/g) ?? []).map(Number);
      const pts: [number, number][] = [[x0, y0]];
      for (let i = 0; i + 1 < steps.length; i += 2) {
        const [x, y] = pts[pts.length - 1];
        pts.push([x + steps[i], y + steps[i + 1]]);
      }
      return pts;
    });

  it("project longitude and latitude onto the map's square as its Mercator does, clamped at its edges", () => {
    const half = WORLD_SIZE / 2;
    expect(project([-180, MAX_LATITUDE])).toEqual([0, 0]);
    expect(project([180, -90])).toEqual([WORLD_SIZE, WORLD_SIZE]);
    expect(project([0, 0])).toEqual([half, half]);
    for (const lat of [-60, 25, 59.33, 80])
      expect(project([18, lat])[1]).toBe(Math.round(half - (mercY(lat) / (2 * Math.PI)) * WORLD_SIZE));
  });

  it("keep every country of the source in its order, each a path inside the square without a stripe", () => {
    const source = feature(
      sourceTopology() as unknown as Parameters<typeof feature>[0],
      sourceTopology().objects.countries as never,
    ) as unknown as { features: Feature[] };
    expect(world.countries.map((c) => [c.id, c.name])).toEqual(
      source.features.map((f) => [f.id, String(f.properties?.name)]),
    );
    for (const [i, c] of world.countries.entries()) {
      const rings = subpaths(c.path);
      expect(c.path, c.name).toMatch(/^(M-?\d+ -?\d+(l(-?\d+( ?-?\d+)*))?z)+$/);
      // Each ring of the country's outlines, projected, no point moved by the drawing.
      const want = polygons(COUNTRY_FEATURES[i].geometry).flat();
      expect(rings.length, c.name).toBe(want.length);
      rings.forEach((ring, r) => {
        const projected = want[r].map((p) => project(p as [number, number]));
        for (const p of ring) expect(projected, c.name).toContainEqual(p);
        for (let k = 1; k < ring.length; k++) {
          // The edge that closes a ring around a pole runs along the square's border.
          const border = ring[k][1] === ring[k - 1][1] && ring[k][1] % WORLD_SIZE === 0;
          if (!border) expect(Math.abs(ring[k][0] - ring[k - 1][0]), c.name).toBeLessThan(WORLD_SIZE / 2);
        }
        for (const [x, y] of ring) {
          expect(Math.min(x, y), c.name).toBeGreaterThanOrEqual(0);
          expect(Math.max(x, y), c.name).toBeLessThanOrEqual(WORLD_SIZE);
        }
      });
      if (c.id !== undefined) expect(COUNTRY_LATITUDES.get(c.id), c.name).toEqual([c.south, c.north]);
    }
    // Cut at 180°, Russia and Fiji reach both edges of the square.
    for (const id of ["643", "242"]) {
      const xs = subpaths(world.countries.find((c) => c.id === id)!.path).flatMap((r) => r.map((p) => p[0]));
      expect([Math.min(...xs), Math.max(...xs)], id).toEqual([0, WORLD_SIZE]);
    }
  });
});

describe("world map fit", () => {
  // The latitudes at the top and bottom edge of a box `height` px high around `centre`.
  const edges = (height: number, v: { world: number; centre: [number, number] }) => {
    const half = (height / v.world) * Math.PI;
    const y = mercY(v.centre[0]);
    return { north: latOf(y + half), south: latOf(y - half) };
  };

  it.each([
    ["a wide desktop box", 1171, 318],
    ["a phone's box", 358, 318],
    ["a square box", 600, 600],
    ["a very flat box", 2000, 150],
  ])("shows the whole band and the whole turn in %s, filling one side", (_what, width, height) => {
    const band: [number, number] = [-56, 80.66];
    const v = fitView(width, height, band);
    const e = edges(height, v);
    expect(v.world).toBeLessThanOrEqual(width);
    expect(e.north).toBeGreaterThanOrEqual(band[1] - 1e-9);
    expect(e.south).toBeLessThanOrEqual(band[0] + 1e-9);
    // Either the world is as wide as the box or the band is as high as it (to a pixel).
    const bandPx = ((mercY(band[1]) - mercY(band[0])) / (2 * Math.PI)) * v.world;
    expect(v.world === Math.floor(width) || height - bandPx < 1).toBe(true);
    expect(v.centre[1]).toBe(CENTRE_LON);
  });

  it("keeps the usual centre when the box has room, and moves it only as far as the band needs", () => {
    expect(fitView(358, 318, [MIN_SOUTH, MIN_NORTH]).centre[0]).toBeCloseTo(CENTRE_LAT, 9);
    const flat = fitView(1171, 318, [MIN_SOUTH, MIN_NORTH]);
    const e = edges(318, flat);
    expect(e.south).toBeCloseTo(MIN_SOUTH, 6);
    expect(e.north).toBeGreaterThanOrEqual(MIN_NORTH);
  });

  it("widens the band for the countries with clicks, within the projection", () => {
    expect(bandFor([])).toEqual([MIN_SOUTH, MIN_NORTH]);
    expect(bandFor([[58.1, 80.7]])).toEqual([MIN_SOUTH, 80.7]);
    expect(
      bandFor([
        [-90, -60],
        [10, 20],
      ]),
    ).toEqual([-85, MIN_NORTH]);
    // Norway's outline holds Svalbard.
    expect(COUNTRY_LATITUDES.get("578")![1]).toBeGreaterThan(80);
  });
});
