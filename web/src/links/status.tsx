import { useTranslation } from "react-i18next";
import type { Link } from "../api/types";
import { Badge } from "../components";
import { activeLanguage } from "../i18n";
import { formatDateTime, isExpired } from "../lib/format";

// Expired when the manager says so or when the expiry has passed since it answered.
export const linkExpired = (l: Link) => l.expired || isExpired(l);

// The status badge of a link; `withExpiry` shows a pending expiry as an amber badge.
export function StatusBadge({ link, withExpiry }: { link: Link; withExpiry: boolean }) {
  const { t } = useTranslation();
  if (linkExpired(link)) return <Badge tone="red">{t("links.expired")}</Badge>;
  if (withExpiry && link.expiresAt) {
    return (
      <Badge tone="amber">
        {formatDateTime(link.expiresAt, activeLanguage(), { dateStyle: "medium", timeStyle: "short" })}
      </Badge>
    );
  }
  return <Badge tone="green">{t("links.active")}</Badge>;
}
