import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Fragment, lazy, Suspense, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate, useParams } from "react-router-dom";
import { api, ApiError } from "../api/client";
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
import NotFoundPage from "./NotFoundPage";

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

  // The page starts at its heading: focusing a field further down would scroll past the
  // link's head on a phone.
  const heading = useRef<HTMLHeadingElement>(null);
  const shown = q.data !== undefined;
  useEffect(() => {
    if (shown) heading.current?.focus();
  }, [shown, code]);

  if (q.isPending) return <Spinner />;
  if (q.isError) {
    if (q.error instanceof ApiError && q.error.status === 404)
      return <NotFoundPage title={t("errors.not_found")} alert />;
    return <ErrorBanner message={errorText(t, q.error)} />;
  }
  const link = q.data;
  const busy = expire.isPending || remove.isPending;
  // Stored texts stand in isolates of their own: a format character that one of them holds
  // (U+202E, say) cannot reorder the text beside it.
  const meta: [string, string | undefined][] = [
    [t("links.created"), formatDateTime(link.createTime, lang)],
    [t("links.createdBy"), link.createdBy || undefined],
    [t("links.source"), link.source || undefined],
  ];

  return (
    <div className="flex flex-col gap-6">
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div className="flex flex-col gap-1">
          <div className="flex items-center gap-2">
            <h1 ref={heading} tabIndex={-1} className="font-mono text-xl font-semibold focus:outline-none">
              {link.code}
            </h1>
            <StatusBadge link={link} withExpiry={false} />
          </div>
          {link.title && (
            <p className="text-slate-700">
              <bdi>{link.title}</bdi>
            </p>
          )}
          <p className="text-sm text-slate-600">
            {meta
              .filter(([, value]) => value)
              .map(([label, value], i) => (
                <Fragment key={label}>
                  {i > 0 && " · "}
                  {label} <bdi>{value}</bdi>
                </Fragment>
              ))}
          </p>
          {link.ref && (
            <code title={t("links.ref")} className="self-start rounded bg-slate-100 px-1.5 text-xs">
              <bdi>{link.ref}</bdi>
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
