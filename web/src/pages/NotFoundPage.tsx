import { useTranslation } from "react-i18next";
import { Link } from "react-router-dom";

export default function NotFoundPage() {
  const { t } = useTranslation();
  return (
    <div className="flex flex-col items-start gap-3">
      <h1 className="text-xl font-semibold">{t("common.notFound")}</h1>
      <Link to="/links" className="text-blue-700 underline">
        {t("nav.links")}
      </Link>
    </div>
  );
}
