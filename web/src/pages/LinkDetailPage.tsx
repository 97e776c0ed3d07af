import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { lazy, Suspense, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate, useParams } from "react-router-dom";
import { api } from "../api/client";
import { bulkChanged, linkChanged, qk, readRules } from "../api/queries";
import type { Link, UpdateLinkRequest } from "../api/types";
import { Button, ConfirmDialog, ErrorBanner, Spinner, useToast } from "../components";
import { activeLanguage } from "../i18n";
import { LinkForm } from "../links/LinkForm";
import { QrCode } from "../links/QrCode";
import { ShareBox } from "../links/ShareBox";
import { linkExpired, StatusBadge } from "../links/status";
import { errorText } from "../lib/errors";
import { formatDateTime } from "../lib/format";

const LinkStatsPanel = lazy(() => import("../stats/LinkStatsPanel"));

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section className="rounded-lg border border-slate-200 bg-white p-4">
      <h2 className="mb-3 text-base font-semibold">{title}</h2>
      {children}
    </section>
  );
}

// One link: status, expire, delete, share box, QR code, edit form and its statistics.
export default function LinkDetailPage() {
  const { t } = useTranslation();
  const lang = activeLanguage();
  const { code = "" } = useParams();
  const { toast } = useToast();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const [confirm, setConfirm] = useState<"expire" | "delete" | null>(null);
  const q = useQuery({
    queryKey: qk.link(code),
    queryFn: () => api.get<Link>("/links/{code}", { path: { code } }),
    ...readRules.link(code),
  });
  const changed = () => linkChanged(qc, code);
  const expire = useMutation({
    mutationFn: () => api.post<Link>("/links/{code}/expire", { path: { code } }),
    onSuccess: () => toast(t("links.expiredToast"), "success"),
    onError: (e) => toast(errorText(t, e), "error"),
    onSettled: () => {
      setConfirm(null);
      void changed();
    },
  });
  const remove = useMutation({
    mutationFn: () => api.del<void>("/links/{code}", { path: { code } }),
    onSuccess: () => {
      toast(t("links.deletedToast"), "success");
      setConfirm(null);
      // The link is gone: its reads are dropped rather than read again.
      qc.removeQueries({ queryKey: ["link", code] });
      qc.removeQueries({ queryKey: ["linkStats", code] });
      void bulkChanged(qc);
      navigate("/links");
    },
    onError: (e) => {
      toast(errorText(t, e), "error");
      setConfirm(null);
    },
  });
  const save = useMutation({
    mutationFn: (body: UpdateLinkRequest) => api.patch<Link>("/links/{code}", { path: { code }, body }),
    onSuccess: () => {
      toast(t("links.savedToast"), "success");
      void changed();
    },
  });

  if (q.isPending) return <Spinner />;
  if (q.isError) return <ErrorBanner message={errorText(t, q.error)} />;
  const link = q.data;
  const busy = expire.isPending || remove.isPending;
  const meta = [
    `${t("links.created")} ${formatDateTime(link.createTime, lang)}`,
    link.createdBy ? `${t("links.createdBy")} ${link.createdBy}` : "",
    link.source ? `${t("links.source")} ${link.source}` : "",
  ].filter(Boolean);

  return (
    <div className="flex flex-col gap-6">
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div className="flex flex-col gap-1">
          <div className="flex items-center gap-2">
            <h1 className="font-mono text-xl font-semibold">{link.code}</h1>
            <StatusBadge link={link} withExpiry={false} />
          </div>
          {link.title && <p className="text-slate-700">{link.title}</p>}
          <p className="text-sm text-slate-600">{meta.join(" · ")}</p>
          {link.ref && (
            <code title={t("links.ref")} className="self-start rounded bg-slate-100 px-1.5 text-xs">
              {link.ref}
            </code>
          )}
        </div>
        <div className="flex gap-2">
          {!linkExpired(link) && <Button onClick={() => setConfirm("expire")}>{t("links.expire")}</Button>}
          <Button variant="danger" onClick={() => setConfirm("delete")}>
            {t("common.delete")}
          </Button>
        </div>
      </div>

      <Section title={t("links.share")}>
        <div className="flex flex-wrap items-start gap-6">
          <div className="min-w-0 flex-1">
            <ShareBox shortUrl={link.shortURL} title={link.title} />
          </div>
          <QrCode value={link.shortURL} fileName={`qr-${link.code}`} />
        </div>
      </Section>

      <Section title={t("links.details")}>
        {/* Keyed by the stored version so that a saved change refills the form. */}
        <LinkForm
          key={link.updateTime}
          mode="edit"
          link={link}
          busy={save.isPending}
          onSubmit={(b) => save.mutateAsync(b)}
        />
      </Section>

      <Section title={t("links.statsSection")}>
        <Suspense fallback={<Spinner />}>
          <LinkStatsPanel code={link.code} tracking={link.tracking} />
        </Suspense>
      </Section>

      <ConfirmDialog
        open={confirm !== null}
        title={confirm === "delete" ? t("common.delete") : t("links.expire")}
        message={
          confirm === "delete" ? t("links.deleteConfirm", { code }) : t("links.expireConfirm", { code })
        }
        danger={confirm === "delete"}
        busy={busy}
        onClose={() => setConfirm(null)}
        onConfirm={() => (confirm === "delete" ? remove.mutate() : expire.mutate())}
      />
    </div>
  );
}
