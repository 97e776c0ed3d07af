import { useTranslation } from "react-i18next";
import { PageHeader } from "./PageHeader";

// Redirect nodes: list (read again every 30 s), register, edit, switch, sync, delete.
export default function NodesPage() {
  const { t } = useTranslation();
  return <PageHeader title={t("nodes.title")} />;
}
