import { Download } from "lucide-react";
import { QRCodeSVG } from "qrcode.react";
import { useRef } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components";

// The drawn code as a PNG data: address on a white square of `px` pixels. The code's own
// path is drawn straight onto the canvas: no image is loaded, so the manager's security policy
// (images only from the same origin or data:) has nothing to refuse.
export function qrPng(svg: SVGSVGElement, px: number): string {
  const cells = Number(svg.viewBox.baseVal.width) || 1;
  const paths = svg.querySelectorAll("path");
  const fg = paths[paths.length - 1]?.getAttribute("d") ?? "";
  const canvas = document.createElement("canvas");
  canvas.width = px;
  canvas.height = px;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("no 2d canvas");
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, px, px);
  ctx.scale(px / cells, px / cells);
  ctx.fillStyle = "#000000";
  ctx.fill(new Path2D(fg));
  return canvas.toDataURL("image/png");
}

// The value's QR code (level M, no margin) and a button that downloads it as a 640 px PNG.
export function QrCode({
  value,
  size = 160,
  fileName = "qr",
}: {
  value: string;
  size?: number;
  fileName?: string;
}) {
  const { t } = useTranslation();
  const svgRef = useRef<SVGSVGElement>(null);
  function download() {
    if (!svgRef.current) return;
    const a = document.createElement("a");
    a.href = qrPng(svgRef.current, size * 4);
    a.download = `${fileName}.png`;
    document.body.appendChild(a);
    a.click();
    a.remove();
  }
  return (
    <div className="flex flex-col items-start gap-2">
      <div role="img" aria-label={t("links.qr")} className="rounded-md border border-slate-200 bg-white p-2">
        <QRCodeSVG ref={svgRef} value={value} size={size} level="M" marginSize={0} aria-hidden="true" />
      </div>
      <Button size="sm" onClick={download}>
        <Download size={14} aria-hidden="true" />
        {t("links.downloadQr")}
      </Button>
    </div>
  );
}
