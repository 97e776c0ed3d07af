import { useTranslation } from "react-i18next";
import { WINDOWS } from "./series";

// The statistics window: four exclusive buttons acting as one radio group.
export function WindowPicker({ value, onChange }: { value: number; onChange: (days: number) => void }) {
  const { t } = useTranslation();
  return (
    <div
      role="radiogroup"
      aria-label={t("stats.window")}
      className="inline-flex rounded-md border border-slate-300 bg-white"
    >
      {WINDOWS.map((d) => {
        const on = d === value;
        return (
          <button
            key={d}
            type="button"
            role="radio"
            aria-checked={on}
            onClick={() => onChange(d)}
            className={
              "px-3 py-1 text-sm first:rounded-l-md last:rounded-r-md " +
              (on ? "bg-blue-600 text-white" : "text-slate-700 hover:bg-slate-100")
            }
          >
            {t("stats.days", { count: d })}
          </button>
        );
      })}
    </div>
  );
}
