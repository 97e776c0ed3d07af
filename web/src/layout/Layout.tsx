import { BarChart3, KeyRound, Link2, LogOut, Menu, Server, X, type LucideIcon } from "lucide-react";
import { Suspense, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { NavLink, Outlet, useLocation, useNavigate } from "react-router-dom";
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

// Sidebar on screens at least 768 px wide; on narrower ones one compact bar above the
// content whose menu button opens the navigation, the language and sign-out below it, so
// that a page's own content starts on the first screen. The menu closes on Escape (the
// focus going back to its button) and when the route changes.
export function Layout() {
  const { t } = useTranslation();
  const { me, hasScope, logout } = useAuth();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const who = me?.name || me?.username || "";
  const [open, setOpen] = useState(false);
  const menuId = useId();
  const button = useRef<HTMLButtonElement>(null);
  // A route change closes the menu: the page it opened is now shown.
  const [shownPath, setShownPath] = useState(pathname);
  if (shownPath !== pathname) {
    setShownPath(pathname);
    setOpen(false);
  }

  return (
    <div className="flex min-h-full flex-col md:flex-row">
      <aside
        className="flex flex-col gap-3 border-b border-slate-200 bg-slate-100 px-3 py-2 md:sticky md:top-0 md:h-screen md:w-[220px] md:shrink-0 md:overflow-y-auto md:border-b-0 md:border-r md:p-3"
        onKeyDown={(e) => {
          if (e.key === "Escape" && open) {
            e.preventDefault();
            setOpen(false);
            button.current?.focus();
          }
        }}
      >
        <div className="flex items-center justify-between gap-2">
          <div>
            <div className="text-lg font-bold text-slate-900">{t("app.name")}</div>
            <div className="hidden text-xs text-slate-600 md:block">{t("app.tagline")}</div>
          </div>
          <button
            ref={button}
            type="button"
            aria-expanded={open}
            aria-controls={menuId}
            onClick={() => setOpen((o) => !o)}
            className="inline-flex min-h-10 items-center gap-1.5 rounded-md px-3 text-sm font-medium text-slate-800 hover:bg-slate-200 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-500 md:hidden"
          >
            {open ? <X size={18} aria-hidden="true" /> : <Menu size={18} aria-hidden="true" />}
            {t("nav.menu")}
          </button>
        </div>
        {/* On a wide screen the menu's parts are the sidebar's own items, so that the toasts
            can stand between them; on a phone it is one block, shown while open. */}
        <div id={menuId} className={`${open ? "flex" : "hidden"} flex-col gap-3 pb-1 md:contents`}>
          <div className="text-xs text-slate-600 md:hidden">{t("app.tagline")}</div>
          <nav className="flex flex-col gap-1 md:order-2">
            <Item to="/links" icon={Link2} label={t("nav.links")} />
            <Item to="/stats" icon={BarChart3} label={t("nav.stats")} />
            {hasScope("tokens:admin") && <Item to="/tokens" icon={KeyRound} label={t("nav.tokens")} />}
            {hasScope("nodes:admin") && <Item to="/nodes" icon={Server} label={t("nav.nodes")} />}
          </nav>
          <div className="flex flex-row flex-wrap items-center gap-2 md:order-4 md:mt-auto md:flex-col md:items-stretch">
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
        </div>
        {/* Toasts cover no control: on a wide screen they stand in the sidebar's free middle,
            which stays in view; on a phone, one at a time, over the bar beside its button. */}
        <ToastStack className="md:order-3 max-md:pointer-events-none max-md:fixed max-md:left-2 max-md:right-28 max-md:top-1 max-md:z-50" />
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
