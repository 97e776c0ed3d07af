import { QueryClientProvider } from "@tanstack/react-query";
import { lazy, Suspense, useState, type ReactNode } from "react";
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

function Guarded({ children }: { children: ReactNode }) {
  return (
    <RequireAuth>
      <Layout>{children}</Layout>
    </RequireAuth>
  );
}

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/login" element={<LoginPage />} />
      <Route
        path="/"
        element={
          <Guarded>
            <Navigate to="/links" replace />
          </Guarded>
        }
      />
      <Route
        path="/links"
        element={
          <Guarded>
            <LinksPage />
          </Guarded>
        }
      />
      <Route
        path="/links/new"
        element={
          <Guarded>
            <NewLinkPage />
          </Guarded>
        }
      />
      <Route
        path="/links/:code"
        element={
          <Guarded>
            <LinkDetailPage />
          </Guarded>
        }
      />
      <Route
        path="/stats"
        element={
          <Guarded>
            <StatsPage />
          </Guarded>
        }
      />
      <Route
        path="/tokens"
        element={
          <Guarded>
            <ScopeGuard scope="tokens:admin">
              <TokensPage />
            </ScopeGuard>
          </Guarded>
        }
      />
      <Route
        path="/nodes"
        element={
          <Guarded>
            <ScopeGuard scope="nodes:admin">
              <NodesPage />
            </ScopeGuard>
          </Guarded>
        }
      />
      <Route
        path="*"
        element={
          <Guarded>
            <NotFoundPage />
          </Guarded>
        }
      />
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
