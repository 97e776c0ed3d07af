import { describe, expect, it } from "vitest";
import { countryName, numericCode, sumByNumeric } from "../src/stats/shared/countries";
import { colourFor, fillDays } from "../src/stats/shared/series";
import { fixGeometry, fixPolygon, type Geometry, type PolygonCoords } from "../src/stats/map/antimeridian";
import { COUNTRY_FEATURES } from "../src/stats/map/world";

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
    const ids = COUNTRY_FEATURES.map((f) => f.id).filter((id) => id !== undefined);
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

  it("draws a ring across 180° as two continuous pieces, one on each edge of the map", () => {
    const parts = fixPolygon(across);
    expect(parts).toHaveLength(2);
    for (const p of parts) expect(maxJump(p)).toBeLessThanOrEqual(4);
    const ranges = parts.map((p) => [Math.min(...p[0].map((x) => x[0])), Math.max(...p[0].map((x) => x[0]))]);
    expect(ranges).toEqual([
      [-182, -178],
      [178, 182],
    ]);
    const g = fixGeometry({ type: "Polygon", coordinates: across });
    expect(g.type).toBe("MultiPolygon");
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

  it("moves a hole next to its outer ring and with each copy", () => {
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
    for (const [o, h] of parts) {
      const oLo = Math.min(...o.map((p) => p[0]));
      const oHi = Math.max(...o.map((p) => p[0]));
      for (const p of h) {
        expect(p[0]).toBeGreaterThan(oLo);
        expect(p[0]).toBeLessThan(oHi);
      }
    }
  });

  it("leaves no outline of the built-in world with a stripe across the map", () => {
    for (const f of COUNTRY_FEATURES) {
      for (const p of polygons(f.geometry)) expect(maxJump(p), String(f.properties?.name)).toBeLessThan(180);
    }
    const russia = COUNTRY_FEATURES.find((f) => f.id === "643")!;
    const lons = polygons(russia.geometry).flatMap((p) => p[0].map((x) => x[0]));
    expect(Math.min(...lons)).toBeLessThan(-170);
    expect(Math.max(...lons)).toBeGreaterThan(180);
    const antarctica = COUNTRY_FEATURES.find((f) => f.id === "010")!;
    const lats = polygons(antarctica.geometry).flatMap((p) => p[0].map((x) => x[1]));
    expect(lats).toContain(-90);
  });
});
