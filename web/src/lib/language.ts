import type { i18n as I18n } from "i18next";
import { getI18n } from "react-i18next";

// The console's languages and the active one. Kept apart from the translation tables
// (src/i18n), so that the lazily loaded statistics views can ask for the language without
// taking the tables, which belong to the entry chunk, into their own.
export const LANGUAGES = ["en", "sv"] as const;
export type Language = (typeof LANGUAGES)[number];

// The language of `instance` (the console's translation by default), "en" or "sv".
export function activeLanguage(instance: I18n | undefined = getI18n()): Language {
  const l = instance?.resolvedLanguage ?? instance?.language ?? "";
  return (LANGUAGES as readonly string[]).includes(l) ? (l as Language) : "en";
}
