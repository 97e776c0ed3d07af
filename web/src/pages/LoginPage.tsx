import { useEffect, useRef, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { Navigate, useLocation, useNavigate } from "react-router-dom";
import { ApiError } from "../api/client";
import { useAuth } from "../auth/AuthProvider";
import type { LoginState } from "../auth/guards";
import { Button, ErrorBanner, Input, Spinner } from "../components";
import { LanguageSwitch } from "../layout/LanguageSwitch";
import { errorText } from "../lib/errors";

export default function LoginPage() {
  const { t } = useTranslation();
  const { me, isLoading, login } = useAuth();
  const navigate = useNavigate();
  const location = useLocation();
  const back = (location.state as LoginState | null)?.from || "/links";
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const userRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    userRef.current?.focus();
  }, [isLoading]);

  if (isLoading) return <Spinner />;
  if (me && !busy) return <Navigate to={back} replace />;

  async function submit(e: FormEvent) {
    e.preventDefault();
    setError("");
    setBusy(true);
    try {
      await login(username.trim(), password);
      navigate(back, { replace: true });
    } catch (err) {
      if (err instanceof ApiError && err.status === 404) setError(t("auth.disabled"));
      else setError(errorText(t, err));
      setBusy(false);
    }
  }

  return (
    <main className="flex min-h-full items-center justify-center p-4">
      <form
        onSubmit={submit}
        className="flex w-full max-w-sm flex-col gap-4 rounded-lg border border-slate-200 bg-white p-6 shadow-sm"
      >
        <div className="flex items-start justify-between gap-2">
          <div>
            <h1 className="text-xl font-semibold">{t("auth.title")}</h1>
            <p className="text-sm text-slate-600">{t("app.tagline")}</p>
          </div>
          <LanguageSwitch />
        </div>
        <Input
          ref={userRef}
          label={t("auth.username")}
          name="username"
          autoComplete="username"
          required
          value={username}
          onChange={(e) => setUsername(e.target.value)}
        />
        <Input
          label={t("auth.password")}
          name="password"
          type="password"
          autoComplete="current-password"
          required
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <ErrorBanner message={error} />
        <Button type="submit" variant="primary" className="w-full" disabled={busy}>
          {busy ? t("auth.signingIn") : t("auth.signIn")}
        </Button>
      </form>
    </main>
  );
}
