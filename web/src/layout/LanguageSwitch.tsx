import { useTranslation } from "react-i18next";
import { activeLanguage, changeLanguage, LANGUAGES, type Language } from "../i18n";

export function LanguageSwitch({ className = "" }: { className?: string }) {
  const { t } = useTranslation();
  return (
    <select
      aria-label={t("common.language")}
      value={activeLanguage()}
      onChange={(e) => void changeLanguage(e.target.value as Language)}
      className={`rounded-md border border-slate-300 bg-white px-2 py-1 text-sm ${className}`}
    >
      {LANGUAGES.map((l) => (
        <option key={l} value={l}>
          {l.toUpperCase()}
        </option>
      ))}
    </select>
  );
}
