import { forwardRef, Fragment } from "react";
import { useTranslation } from "react-i18next";
import type { Link } from "../api/types";
import { Button } from "../components";
import { activeLanguage } from "../i18n";
import { formatDateTime } from "../lib/format";
import { TEXT_FIELDS, type TextField } from "./fields";
import { linkExpired, StatusBadge } from "./status";

// The head of a link's page: its code as the heading (which takes the focus when the page
// opens), status, its texts of fields.ts as each one's row says (the title on a line of its
// own, the source beside who made it when, the reference as a tag), and the buttons that
// ask to expire or delete it. Stored texts stand in isolates of their own: a format
// character that one of them holds (U+202E, say) cannot reorder the text beside it.
export const LinkHead = forwardRef<
  HTMLHeadingElement,
  { link: Link; onAsk: (what: "expire" | "delete") => void }
>(function LinkHead({ link, onAsk }, heading) {
  const { t } = useTranslation();
  const lang = activeLanguage();
  const shown = (show: TextField["show"]) => TEXT_FIELDS.filter((f) => f.show === show && link[f.key]);
  const meta: [string, string | undefined][] = [
    [t("links.created"), formatDateTime(link.createTime, lang)],
    [t("links.createdBy"), link.createdBy || undefined],
    ...shown("meta").map((f): [string, string | undefined] => [t(f.label), link[f.key]]),
  ];
  return (
    <div className="flex flex-wrap items-start justify-between gap-3">
      <div className="flex flex-col gap-1">
        <div className="flex items-center gap-2">
          <h1 ref={heading} tabIndex={-1} className="font-mono text-xl font-semibold focus:outline-none">
            {link.code}
          </h1>
          <StatusBadge link={link} withExpiry={false} />
        </div>
        {shown("line").map((f) => (
          <p key={f.key} className="text-slate-700">
            <bdi>{link[f.key]}</bdi>
          </p>
        ))}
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
        {shown("tag").map((f) => (
          <code key={f.key} title={t(f.label)} className="self-start rounded bg-slate-100 px-1.5 text-xs">
            <bdi>{link[f.key]}</bdi>
          </code>
        ))}
      </div>
      <div className="flex gap-2">
        {!linkExpired(link) && <Button onClick={() => onAsk("expire")}>{t("links.expire")}</Button>}
        <Button variant="danger" onClick={() => onAsk("delete")}>
          {t("common.delete")}
        </Button>
      </div>
    </div>
  );
});
