import { useTranslation } from "react-i18next";
import { Button, UrlText, useToast } from "../components";
import { Copy, Mail } from "lucide-react";
import { useCopy } from "./useCopy";

export function mailtoHref(subject: string, shortUrl: string, title?: string): string {
  const body = (title ? `${title}\n` : "") + shortUrl;
  return `mailto:?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}

// The short URL with a copy button and an e-mail link.
export function ShareBox({ shortUrl, title }: { shortUrl: string; title?: string }) {
  const { t } = useTranslation();
  const copy = useCopy(useToast().toast);
  return (
    <div className="flex flex-col gap-2">
      {/* An extreme code longer than the line scrolls in its box rather than breaking. */}
      <code data-short-url="" className="overflow-x-auto rounded bg-slate-100 px-2 py-1 text-sm">
        <UrlText text={shortUrl} />
      </code>
      <div className="flex flex-wrap gap-2">
        <Button size="sm" onClick={() => void copy(shortUrl)}>
          <Copy size={14} aria-hidden="true" />
          {t("links.copyUrl")}
        </Button>
        <a
          className="inline-flex items-center gap-1.5 rounded-md border border-slate-300 bg-white px-2 py-1 text-xs font-medium text-slate-800 hover:bg-slate-100"
          href={mailtoHref(t("links.emailSubject", { shortUrl }), shortUrl, title)}
        >
          <Mail size={14} aria-hidden="true" />
          {t("links.emailShare")}
        </a>
      </div>
    </div>
  );
}
