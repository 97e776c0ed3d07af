import { QueryClientProvider } from "@tanstack/react-query";
import { lazy, Suspense, useState } from "react";
import { BrowserRouter, Navigate, Route, Routes } from "react-router-dom";
import { newQueryClient } from "./api/queries";
import { AuthProvider } from "./auth/AuthProvider";
import { RequireAuth, ScopeGuard } from "./auth/guards";
import { Spinner, ToastProvider } from "./components";
import { Layout } from "./layout/Layout";
import LinkDetailPage from "./pages/LinkDetailPage";
import LinksPage from "./pages/LinksPage";
import LoginPage from "./pages/LoginPage";
import NewLinkPage from "./pages/NewLinkPage";
import NodesPage from "./pages/NodesPage";
import NotFoundPage from "./pages/NotFoundPage";
import TokensPage from "./pages/TokensPage";

const StatsPage = lazy(() => import("./pages/StatsPage"));

// Every page but the sign-in page stands inside the session guard and the layout, which
// stays while the pages under it change.
export function AppRoutes() {
  return (
    <Routes>
      <Route path="/login" element={<LoginPage />} />
      <Route
        element={
          <RequireAuth>
            <Layout />
          </RequireAuth>
        }
      >
        <Route index element={<Navigate to="/links" replace />} />
        <Route path="links" element={<LinksPage />} />
        <Route path="links/new" element={<NewLinkPage />} />
        <Route path="links/:code" element={<LinkDetailPage />} />
        <Route path="stats" element={<StatsPage />} />
        <Route
          path="tokens"
          element={
            <ScopeGuard scope="tokens:admin">
              <TokensPage />
            </ScopeGuard>
          }
        />
        <Route
          path="nodes"
          element={
            <ScopeGuard scope="nodes:admin">
              <NodesPage />
            </ScopeGuard>
          }
        />
        <Route path="*" element={<NotFoundPage />} />
      </Route>
    </Routes>
  );
}

// Providers, outermost first: read cache, router, session, toasts, the fallback of lazily
// loaded pages.
export default function App() {
  const [qc] = useState(newQueryClient);
  return (
    <QueryClientProvider client={qc}>
      <BrowserRouter>
        <AuthProvider>
          <ToastProvider>
            <Suspense fallback={<Spinner />}>
              <AppRoutes />
            </Suspense>
          </ToastProvider>
        </AuthProvider>
      </BrowserRouter>
    </QueryClientProvider>
  );
}
