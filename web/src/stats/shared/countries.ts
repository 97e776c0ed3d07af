import countries from "i18n-iso-countries";
import en from "i18n-iso-countries/langs/en.json";
import sv from "i18n-iso-countries/langs/sv.json";
import type { KeyCount } from "../../api/types";

countries.registerLocale(en);
countries.registerLocale(sv);

// The name of a two-letter or numeric country code in the language, else in English, else
// the code itself.
export function countryName(code: string, lang: string): string {
  const key = /^\d+$/.test(code) ? code.padStart(3, "0") : code.toUpperCase();
  const alpha2 = /^\d+$/.test(key) ? countries.numericToAlpha2(key) : key;
  if (!alpha2) return code;
  return (
    countries.getName(alpha2, lang, { select: "official" }) ??
    countries.getName(alpha2, "en", { select: "official" }) ??
    key
  );
}

// The three-digit numeric code of a two-letter code in any letter case.
export function numericCode(alpha2: string): string | undefined {
  return countries.alpha2ToNumeric(alpha2.toUpperCase());
}

// Counts summed by numeric country code; keys without one are left out.
export function sumByNumeric(byCountry: KeyCount[]): Map<string, number> {
  const sums = new Map<string, number>();
  for (const { key, count } of byCountry) {
    const n = numericCode(key);
    if (n) sums.set(n, (sums.get(n) ?? 0) + count);
  }
  return sums;
}
