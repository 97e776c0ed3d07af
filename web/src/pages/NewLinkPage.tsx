import { useTranslation } from "react-i18next";
import { PageHeader } from "./PageHeader";

// The new-link page: a link form in create mode.
export default function NewLinkPage() {
  const { t } = useTranslation();
  return <PageHeader title={t("links.newTitle")} />;
}
