import { useTranslation } from "react-i18next";
import { PageHeader } from "./PageHeader";

// API tokens: list, create (plain text shown once), revoke.
export default function TokensPage() {
  const { t } = useTranslation();
  return <PageHeader title={t("tokens.title")} />;
}
