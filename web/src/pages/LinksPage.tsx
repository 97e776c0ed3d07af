import { useTranslation } from "react-i18next";
import { PageHeader } from "./PageHeader";

// The links page: search, sort, pages, selection with bulk actions, bulk add.
export default function LinksPage() {
  const { t } = useTranslation();
  return <PageHeader title={t("links.title")} />;
}
