import { useDeferredValue, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Navigate, useLocation } from "react-router-dom";
import { Spinner } from "../components";
import { useAuth } from "./AuthProvider";

// The place to return to after signing in, kept in the history entry of /login.
export interface LoginState {
  from?: string;
}

export function RequireAuth({ children }: { children: ReactNode }) {
  const { me, isLoading } = useAuth();
  const location = useLocation();
  // The page behind the guard is drawn in the background once the identity is known, in
  // pieces between which the browser takes input; the spinner stays until it is ready.
  const loading = useDeferredValue(isLoading);
  if (isLoading || loading) return <Spinner />;
  if (!me) {
    const state: LoginState = { from: location.pathname + location.search };
    return <Navigate to="/login" replace state={state} />;
  }
  return <>{children}</>;
}

export function ScopeGuard({ scope, children }: { scope: string; children: ReactNode }) {
  const { hasScope } = useAuth();
  const { t } = useTranslation();
  if (!hasScope(scope)) return <p className="p-6 text-slate-700">{t("common.forbidden")}</p>;
  return <>{children}</>;
}
