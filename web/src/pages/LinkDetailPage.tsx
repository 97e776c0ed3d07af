import { lazy, Suspense } from "react";
import { useTranslation } from "react-i18next";
import { useParams } from "react-router-dom";
import { Spinner } from "../components";
import { PageHeader } from "./PageHeader";

const LinkStatsPanel = lazy(() => import("../stats/LinkStatsPanel"));

// One link: status, expire, delete, share box, QR code, edit form and its statistics.
export default function LinkDetailPage() {
  const { t } = useTranslation();
  const { code = "" } = useParams();
  return (
    <div className="flex flex-col gap-6">
      <PageHeader title={<span className="font-mono">{code}</span>} />
      <section>
        <h2 className="mb-2 text-lg font-semibold">{t("links.statsSection")}</h2>
        <Suspense fallback={<Spinner />}>
          <LinkStatsPanel code={code} tracking="full" />
        </Suspense>
      </section>
    </div>
  );
}
