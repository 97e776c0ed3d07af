import "leaflet/dist/leaflet.css";
import { CRS, LatLngBounds, SVGOverlay, Tooltip, Util, type LeafletMouseEvent } from "leaflet";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { MapContainer, useMap } from "react-leaflet";
import type { KeyCount } from "../../api/types";
import { activeLanguage } from "../../lib/language";
import { formatNumber } from "../../lib/format";
import { countryName, sumByNumeric } from "../shared/countries";
import { colourFor } from "../shared/series";
import { bandFor, fitView } from "./fit";
import { COUNTRIES, COUNTRY_LATITUDES, MAX_LATITUDE, WORLD_SIZE } from "./world";

const SVG = "http://www.w3.org/2000/svg";
// The square that the countries' paths are drawn in: the projection's whole world.
const WORLD_BOUNDS = new LatLngBounds([-MAX_LATITUDE, -180], [MAX_LATITUDE, 180]);
// Every country's path, its class naming the country (or "none").
const MARKUP = COUNTRIES.map(
  (c, i) =>
    `<path data-i="${i}" class="zv-country zv-country-${c.id ?? "none"}" vector-effect="non-scaling-stroke" d="${c.path}"/>`,
).join("");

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

// The countries drawn on the map as one picture of the whole world, stretched with it at
// every zoom: their paths come ready from the build, so that the browser only lays them out.
// Each is filled by its count and, under the pointer, shows its name and count.
function Countries({
  counts,
  maximum,
  lang,
}: {
  counts: Map<string, number>;
  maximum: number;
  lang: string;
}) {
  const map = useMap();
  // Drawn in a task of its own after the map's code has started, so that neither keeps the
  // page from input for long.
  const [svg, setSvg] = useState<SVGSVGElement>();
  useEffect(() => {
    const later = setTimeout(() => setSvg(drawWorld()));
    return () => clearTimeout(later);
  }, []);
  const countOf = (i: number) => counts.get(COUNTRIES[i].id ?? "") ?? 0;
  const label = (i: number) => {
    const c = COUNTRIES[i];
    const name = c.id !== undefined ? countryName(c.id, lang) : c.name;
    return `${name} — ${formatNumber(countOf(i), lang)}`;
  };
  const labelRef = useRef(label);
  useEffect(() => {
    labelRef.current = label;
  });

  useEffect(() => {
    if (!svg) return;
    const layer = new SVGOverlay(svg, WORLD_BOUNDS, { interactive: true });
    const tip = new Tooltip({ sticky: true });
    // The country under the pointer, named where the pointer is.
    const follow = (e: LeafletMouseEvent) => {
      const i = (e.originalEvent.target as Element).getAttribute("data-i");
      if (i === null) {
        map.closeTooltip(tip);
        return;
      }
      tip.setContent(labelRef.current(Number(i))).setLatLng(e.latlng);
      if (!map.hasLayer(tip)) map.openTooltip(tip);
    };
    layer.on({ mouseover: follow, mousemove: follow, click: follow, mouseout: () => map.closeTooltip(tip) });
    layer.addTo(map);
    return () => {
      map.closeTooltip(tip);
      layer.remove();
    };
  }, [map, svg]);

  useEffect(() => {
    if (!svg) return;
    for (const path of svg.children) {
      const c = COUNTRIES[Number(path.getAttribute("data-i"))];
      path.setAttribute("fill", colourFor(counts.get(c.id ?? "") ?? 0, maximum));
    }
  }, [svg, counts, maximum]);
  return null;
}

// The picture of the world's countries, not yet filled.
function drawWorld(): SVGSVGElement {
  const el = document.createElementNS(SVG, "svg");
  el.setAttribute("viewBox", `0 0 ${WORLD_SIZE} ${WORLD_SIZE}`);
  el.setAttribute("preserveAspectRatio", "none");
  el.setAttribute("fill-opacity", "0.9");
  el.setAttribute("fill-rule", "evenodd");
  el.setAttribute("stroke", "#94a3b8");
  el.setAttribute("stroke-width", "0.5");
  el.setAttribute("stroke-linejoin", "round");
  el.setAttribute("stroke-linecap", "round");
  // Only the countries take the pointer; between them the map is dragged as ever.
  el.style.pointerEvents = "none";
  el.innerHTML = MARKUP;
  return el;
}

// Clicks by country on the world's outlines; no tile layer, nothing loaded from elsewhere.
export default function CountryMap({ byCountry }: { byCountry: KeyCount[] }) {
  const { t } = useTranslation();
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
          <Countries counts={sums} maximum={maximum} lang={lang} />
        </MapContainer>
      )}
    </div>
  );
}
