import { useQuery } from "@tanstack/react-query";
import { lazy, Suspense } from "react";
import { useTranslation } from "react-i18next";
import { useParams } from "react-router-dom";
import { api } from "../api/client";
import { qk, readRules } from "../api/queries";
import type { Link } from "../api/types";
import { ErrorBanner, Spinner } from "../components";
import { errorText } from "../lib/errors";
import { PageHeader } from "./PageHeader";

const LinkStatsPanel = lazy(() => import("../stats/LinkStatsPanel"));

// One link: status, expire, delete, share box, QR code, edit form and its statistics.
export default function LinkDetailPage() {
  const { t } = useTranslation();
  const { code = "" } = useParams();
  const q = useQuery({
    queryKey: qk.link(code),
    queryFn: () => api.get<Link>("/links/{code}", { path: { code } }),
    ...readRules.link(code),
  });
  if (q.isLoading) return <Spinner />;
  if (q.error) return <ErrorBanner message={errorText(t, q.error)} />;
  const link = q.data!;
  return (
    <div className="flex flex-col gap-6">
      <PageHeader title={<span className="font-mono">{link.code}</span>} />
      <section>
        <h2 className="mb-2 text-lg font-semibold">{t("links.statsSection")}</h2>
        <Suspense fallback={<Spinner />}>
          <LinkStatsPanel code={link.code} tracking={link.tracking} />
        </Suspense>
      </section>
    </div>
  );
}
