import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from "react";
import { withUrls } from "./UrlText";

export type ToastTone = "info" | "success" | "error";
export interface Toast {
  id: number;
  message: string;
  tone: ToastTone;
}

interface ToastApi {
  toast: (message: string, tone?: ToastTone) => void;
}

const ToastContext = createContext<ToastApi | null>(null);

const toneClass: Record<ToastTone, string> = {
  info: "bg-slate-800 text-white",
  success: "bg-green-700 text-white",
  error: "bg-red-700 text-white",
};

const ToastListContext = createContext<Toast[]>([]);

// Holds the toasts, newest last; errors stay 8 s, others 4 s. The page's layout shows them
// with ToastStack.
export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const next = useRef(1);
  const toast = useCallback((message: string, tone: ToastTone = "info") => {
    const id = next.current++;
    setToasts((ts) => [...ts, { id, message, tone }]);
    setTimeout(() => setToasts((ts) => ts.filter((x) => x.id !== id)), tone === "error" ? 8000 : 4000);
  }, []);
  const value = useMemo(() => ({ toast }), [toast]);
  return (
    <ToastContext.Provider value={value}>
      <ToastListContext.Provider value={toasts}>{children}</ToastListContext.Provider>
    </ToastContext.Provider>
  );
}

// The toasts, announced politely; `className` places the column. On a phone only the newest
// shows, so that the column stays one toast high.
export function ToastStack({ className = "" }: { className?: string }) {
  const toasts = useContext(ToastListContext);
  return (
    <div aria-live="polite" data-toasts="" className={`flex flex-col gap-2 ${className}`}>
      {toasts.map((x, i) => (
        <div
          key={x.id}
          data-tone={x.tone}
          className={
            `rounded-md px-3 py-2 text-sm shadow-lg [overflow-wrap:anywhere] ${toneClass[x.tone]}` +
            (i < toasts.length - 1 ? " max-md:hidden" : "")
          }
        >
          {withUrls(x.message)}
        </div>
      ))}
    </div>
  );
}

export function useToast(): ToastApi {
  const c = useContext(ToastContext);
  if (!c) throw new Error("useToast outside ToastProvider");
  return c;
}
