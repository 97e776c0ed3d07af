import { useTranslation } from "react-i18next";
import { Link } from "react-router-dom";

// A page or a record that is not there: a heading and the way back to the links list. A
// record that a read found gone is also announced, as a failed read is.
export default function NotFoundPage({ title, alert = false }: { title?: string; alert?: boolean }) {
  const { t } = useTranslation();
  return (
    <div role={alert ? "alert" : undefined} className="flex flex-col items-start gap-3">
      <h1 className="text-xl font-semibold">{title ?? t("common.notFound")}</h1>
      <Link to="/links" className="text-blue-700 underline">
        {t("nav.links")}
      </Link>
    </div>
  );
}
