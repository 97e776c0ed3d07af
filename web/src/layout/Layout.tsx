import { BarChart3, KeyRound, Link2, LogOut, Server, type LucideIcon } from "lucide-react";
import { Suspense } from "react";
import { useTranslation } from "react-i18next";
import { NavLink, Outlet, useNavigate } from "react-router-dom";
import { useAuth } from "../auth/AuthProvider";
import { Button, Spinner, ToastStack } from "../components";
import { LanguageSwitch } from "./LanguageSwitch";

function Item({ to, icon: Icon, label }: { to: string; icon: LucideIcon; label: string }) {
  return (
    <NavLink
      to={to}
      className={({ isActive }) =>
        `flex items-center gap-2 rounded-md px-3 py-2 text-sm font-medium ` +
        (isActive ? "bg-blue-100 text-blue-900" : "text-slate-700 hover:bg-slate-200")
      }
    >
      <Icon size={16} aria-hidden="true" />
      {label}
    </NavLink>
  );
}

// Sidebar on screens at least 768 px wide, a bar above the content on narrower ones; the
// signed-in page of the route below it fills the rest.
export function Layout() {
  const { t } = useTranslation();
  const { me, hasScope, logout } = useAuth();
  const navigate = useNavigate();
  const who = me?.name || me?.username || "";
  return (
    <div className="flex min-h-full flex-col md:flex-row">
      <aside className="flex flex-col gap-3 border-b border-slate-200 bg-slate-100 p-3 md:sticky md:top-0 md:h-screen md:w-[220px] md:shrink-0 md:overflow-y-auto md:border-b-0 md:border-r">
        <div>
          <div className="text-lg font-bold text-slate-900">{t("app.name")}</div>
          <div className="text-xs text-slate-600">{t("app.tagline")}</div>
        </div>
        <nav className="flex flex-row flex-wrap gap-1 md:flex-col">
          <Item to="/links" icon={Link2} label={t("nav.links")} />
          <Item to="/stats" icon={BarChart3} label={t("nav.stats")} />
          {hasScope("tokens:admin") && <Item to="/tokens" icon={KeyRound} label={t("nav.tokens")} />}
          {hasScope("nodes:admin") && <Item to="/nodes" icon={Server} label={t("nav.nodes")} />}
        </nav>
        {/* Toasts cover no control: on a wide screen they stand in the sidebar's free middle,
            which stays in view; on a phone, one at a time, over the name at the top. */}
        <ToastStack className="max-md:pointer-events-none max-md:fixed max-md:inset-x-2 max-md:top-2 max-md:z-50" />
        <div className="flex flex-row flex-wrap items-center gap-2 md:mt-auto md:flex-col md:items-stretch">
          <div className="truncate text-xs text-slate-600" title={me?.username}>
            {t("nav.signedInAs", { name: who })}
          </div>
          <LanguageSwitch />
          {me?.kind === "session" && (
            <Button
              variant="ghost"
              size="sm"
              onClick={async () => {
                await logout();
                navigate("/login", { replace: true });
              }}
            >
              <LogOut size={14} aria-hidden="true" />
              {t("nav.signOut")}
            </Button>
          )}
        </div>
      </aside>
      <main className="min-w-0 flex-1 p-4 md:p-6">
        {/* A page loaded on first use shows a spinner in its place, inside the layout. */}
        <Suspense fallback={<Spinner />}>
          <Outlet />
        </Suspense>
      </main>
    </div>
  );
}
