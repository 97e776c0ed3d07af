import { useQuery } from "@tanstack/react-query";
import { lazy, Suspense, useDeferredValue, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate, useParams } from "react-router-dom";
import { ApiError } from "../api/client";
import { linkQuery, useDeleteLink, useExpireLink, useUpdateLink } from "../api/links";
import { ConfirmDialog, ErrorBanner, Spinner, useToast, WhenInView } from "../components";
import { LinkForm } from "../links/LinkForm";
import { LinkHead } from "../links/LinkHead";
import { QrCode } from "../links/QrCode";
import { ShareBox } from "../links/ShareBox";
import { errorText } from "../lib/errors";
import NotFoundPage from "./NotFoundPage";

const LinkStatsPanel = lazy(() => import("../stats/LinkStatsPanel"));

function Section({ title, children }: { title: string; children: ReactNode }) {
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
  const { code = "" } = useParams();
  const { toast } = useToast();
  const navigate = useNavigate();
  const [confirm, setConfirm] = useState<"expire" | "delete" | null>(null);
  const q = useQuery(linkQuery(code));
  // The link is drawn in the background, in pieces between which the page takes input; the
  // spinner stays until it is ready. Only the answer for the link asked for is shown.
  const latest = useDeferredValue(q.data);
  const link = latest !== undefined && latest.code === q.data?.code ? latest : undefined;
  const expire = useExpireLink(code, {
    onSuccess: () => toast(t("links.expiredToast"), "success"),
    onError: (e) => toast(errorText(t, e), "error"),
    onSettled: () => setConfirm(null),
  });
  const remove = useDeleteLink(code, {
    onSuccess: () => {
      toast(t("links.deletedToast"), "success");
      setConfirm(null);
      navigate("/links");
    },
    onError: (e) => {
      toast(errorText(t, e), "error");
      setConfirm(null);
    },
  });
  const save = useUpdateLink(code, { onSuccess: () => toast(t("links.savedToast"), "success") });

  // The page starts at its heading: focusing a field further down would scroll past the
  // link's head on a phone.
  const heading = useRef<HTMLHeadingElement>(null);
  const shown = link !== undefined;
  useEffect(() => {
    if (shown) heading.current?.focus();
  }, [shown, code]);

  if (q.isError) {
    if (q.error instanceof ApiError && q.error.status === 404) {
      return <NotFoundPage title={t("errors.not_found")} alert />;
    }
    return <ErrorBanner message={errorText(t, q.error)} />;
  }
  if (link === undefined) return <Spinner />;

  return (
    <div className="flex flex-col gap-6">
      <LinkHead ref={heading} link={link} onAsk={setConfirm} />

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

      {/* Below the first screen: the panel's code and read wait until the reader scrolls to it. */}
      <Section title={t("links.statsSection")}>
        <WhenInView placeholder={<Spinner />}>
          <Suspense fallback={<Spinner />}>
            <LinkStatsPanel code={link.code} tracking={link.tracking} />
          </Suspense>
        </WhenInView>
      </Section>

      <ConfirmDialog
        open={confirm !== null}
        title={confirm === "delete" ? t("common.delete") : t("links.expire")}
        message={
          confirm === "delete" ? t("links.deleteConfirm", { code }) : t("links.expireConfirm", { code })
        }
        danger={confirm === "delete"}
        busy={expire.isPending || remove.isPending}
        onClose={() => setConfirm(null)}
        onConfirm={() => (confirm === "delete" ? remove.mutate() : expire.mutate())}
      />
    </div>
  );
}
