import "leaflet/dist/leaflet.css";
import { CRS, Util, type Layer, type PathOptions } from "leaflet";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { GeoJSON, MapContainer } from "react-leaflet";
import type { KeyCount } from "../../api/types";
import { activeLanguage } from "../../lib/language";
import { formatNumber } from "../../lib/format";
import { countryName, sumByNumeric } from "../shared/countries";
import { colourFor } from "../shared/series";
import type { Feature } from "./antimeridian";
import { bandFor, fitView } from "./fit";
import { COUNTRY_FEATURES, COUNTRY_LATITUDES } from "./world";

const WORLD = {
  type: "FeatureCollection",
  features: COUNTRY_FEATURES,
} as unknown as GeoJSON.FeatureCollection;

// The map's projection with the world `world` pixels wide at zoom 1 (the usual one draws it
// 512 pixels wide there, whatever the box); every further zoom step doubles it as usual.
function projectionFor(world: number): CRS {
  const base = world / 2;
  return Util.extend({}, CRS.EPSG3857, {
    scale: (zoom: number) => base * 2 ** zoom,
    zoom: (scale: number) => Math.log2(scale / base),
  });
}

// The element's inner size, 0 × 0 until it is laid out.
function useBoxSize() {
  const ref = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ width: 0, height: 0 });
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const watch = new ResizeObserver(() => {
      const next = { width: el.clientWidth, height: el.clientHeight };
      setSize((old) => (old.width === next.width && old.height === next.height ? old : next));
    });
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  return { ref, size };
}

// Clicks by country on the world's outlines; no tile layer, nothing loaded from elsewhere.
export default function CountryMap({ byCountry }: { byCountry: KeyCount[] }) {
  const { t, i18n } = useTranslation();
  const { ref: boxRef, size: box } = useBoxSize();
  const lang = activeLanguage();
  const sums = useMemo(() => sumByNumeric(byCountry), [byCountry]);
  const maximum = useMemo(() => Math.max(0, ...sums.values()), [sums]);
  // Every country with clicks is whole on screen, with the world's whole width.
  const band = useMemo(
    () =>
      bandFor(
        [...sums]
          .filter(([, n]) => n > 0)
          .flatMap(([id]) => (COUNTRY_LATITUDES.has(id) ? [COUNTRY_LATITUDES.get(id)!] : [])),
      ),
    [sums],
  );
  const view = useMemo(
    () => (box.width > 0 && box.height > 0 ? fitView(box.width, box.height, band) : undefined),
    [box, band],
  );
  const crs = useMemo(() => (view ? projectionFor(view.world) : undefined), [view]);
  const countOf = (f: Feature) => sums.get(String(f.id ?? "")) ?? 0;

  const style = (f?: GeoJSON.Feature): PathOptions => {
    const feat = f as unknown as Feature;
    return {
      fillColor: colourFor(countOf(feat), maximum),
      fillOpacity: 0.9,
      color: "#94a3b8",
      weight: 0.5,
      className: `zv-country zv-country-${String(feat.id ?? "none")}`,
    };
  };
  const onEach = (f: GeoJSON.Feature, layer: Layer) => {
    const feat = f as unknown as Feature;
    const name =
      feat.id !== undefined ? countryName(String(feat.id), lang) : String(feat.properties?.name ?? "");
    layer.bindTooltip(`${name} — ${formatNumber(countOf(feat), lang)}`, { sticky: true });
  };

  return (
    <div
      ref={boxRef}
      role="region"
      aria-label={t("stats.countryMap")}
      className="h-80 w-full overflow-hidden rounded-lg border border-slate-200"
    >
      {/* Made anew for another box or band: a map keeps its projection for life. */}
      {crs && view && (
        <MapContainer
          key={`${view.world}|${view.centre.join(",")}`}
          crs={crs}
          center={view.centre}
          zoom={1}
          minZoom={1}
          maxZoom={5}
          zoomControl={false}
          attributionControl={false}
          scrollWheelZoom={false}
          worldCopyJump={false}
          maxBounds={[
            [-85, -180],
            [85, 180],
          ]}
          style={{ height: "100%", width: "100%", background: "#f8fafc" }}
        >
          {/* Built anew when the language or the counts change, so tooltips and colours follow. */}
          <GeoJSON
            key={`${i18n.language}|${[...sums].join(";")}`}
            data={WORLD}
            style={style}
            onEachFeature={onEach}
          />
        </MapContainer>
      )}
    </div>
  );
}
