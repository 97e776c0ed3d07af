import type { TFunction } from "i18next";
import { ApiError } from "../api/client";

// The text that a page shows for a failed call: "errors." + the ApiError's code, the error's
// own message when no such key exists, and errors.http_error for any other failure.
export function errorText(t: TFunction, err: unknown): string {
  if (err instanceof ApiError) {
    const key = `errors.${err.code}`;
    const text = t(key, { defaultValue: "" });
    if (text) return text;
    return err.message || t("errors.http_error");
  }
  return t("errors.http_error");
}
