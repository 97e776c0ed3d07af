import i18n from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";
import { activeLanguage, LANGUAGES, type Language } from "../lib/language";
import en from "./en";
import sv from "./sv";

export { activeLanguage, LANGUAGES, type Language };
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
i18n.on("languageChanged", () => setPageLang(activeLanguage(i18n)));
setPageLang(activeLanguage(i18n));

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
