import i18n from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";
import en from "./en";
import sv from "./sv";

export const LANGUAGES = ["en", "sv"] as const;
export type Language = (typeof LANGUAGES)[number];
export const LANG_STORAGE_KEY = "zv.lang";

function setPageLang(lng: string | undefined) {
  if (typeof document !== "undefined" && lng) document.documentElement.lang = lng;
}

// Language at start: the stored choice, else the browser's preferred languages, else
// English; the detected choice is stored.
void i18n
  .use(LanguageDetector)
  .use(initReactI18next)
  .init({
    resources: { en: { translation: en }, sv: { translation: sv } },
    supportedLngs: [...LANGUAGES],
    fallbackLng: "en",
    load: "languageOnly",
    interpolation: { escapeValue: false },
    returnNull: false,
    detection: {
      order: ["localStorage", "navigator"],
      lookupLocalStorage: LANG_STORAGE_KEY,
      caches: ["localStorage"],
      // "sv-SE" from the browser is stored, and used, as "sv".
      convertDetectedLanguage: (lng: string) => lng.split("-")[0].toLowerCase(),
    },
  });
i18n.on("languageChanged", () => setPageLang(activeLanguage()));
setPageLang(activeLanguage());

// The active language, "en" or "sv".
export function activeLanguage(): Language {
  const l = i18n.resolvedLanguage ?? i18n.language;
  return (LANGUAGES as readonly string[]).includes(l) ? (l as Language) : "en";
}

export function changeLanguage(lng: Language): Promise<unknown> {
  try {
    localStorage.setItem(LANG_STORAGE_KEY, lng);
  } catch {
    // A browser that refuses storage still switches for this page load.
  }
  setPageLang(lng);
  return i18n.changeLanguage(lng);
}

export default i18n;
