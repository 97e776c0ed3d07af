import { useTranslation } from "react-i18next";
import { PageHeader } from "./PageHeader";

// The global statistics page; loaded on first use.
export default function StatsPage() {
  const { t } = useTranslation();
  return <PageHeader title={t("stats.title")} />;
}
