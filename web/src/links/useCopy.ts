import { useCallback } from "react";
import { useTranslation } from "react-i18next";
import type { ToastTone } from "../components";

// Copies a text to the clipboard and says so in a toast; a refused clipboard is an error toast.
export function useCopy(toast: (m: string, tone?: ToastTone) => void) {
  const { t } = useTranslation();
  return useCallback(
    async (text: string) => {
      try {
        await navigator.clipboard.writeText(text);
        toast(t("common.copied"), "success");
      } catch {
        toast(t("errors.http_error"), "error");
      }
    },
    [t, toast],
  );
}
