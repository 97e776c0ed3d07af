import { useQuery, useQueryClient } from "@tanstack/react-query";
import { createContext, useCallback, useContext, useEffect, useMemo, type ReactNode } from "react";
import { api, ApiError, UNAUTHORIZED_EVENT } from "../api/client";
import { qk, readRules } from "../api/queries";
import type { MeResponse } from "../api/types";

export interface AuthState {
  me: MeResponse | null;
  isLoading: boolean;
  // The signed-in identity's authMode, "unknown" when signed out.
  authMode: string;
  login: (username: string, password: string) => Promise<MeResponse>;
  logout: () => Promise<void>;
  hasScope: (scope: string) => boolean;
}

const AuthContext = createContext<AuthState | null>(null);

// Who is signed in. A 401 answer means signed out and is no error; any other failure of
// this read leaves the console signed out as well.
async function readMe(): Promise<MeResponse | null> {
  try {
    return await api.get<MeResponse>("/auth/me", { quiet401: true });
  } catch (e) {
    if (e instanceof ApiError && e.status === 401) return null;
    throw e;
  }
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const qc = useQueryClient();
  const q = useQuery({ queryKey: qk.me, queryFn: readMe, ...readRules.me });

  useEffect(() => {
    const signOut = () => qc.setQueryData(qk.me, null);
    window.addEventListener(UNAUTHORIZED_EVENT, signOut);
    return () => window.removeEventListener(UNAUTHORIZED_EVENT, signOut);
  }, [qc]);

  const login = useCallback(
    async (username: string, password: string) => {
      const me = await api.post<MeResponse>("/auth/login", { body: { username, password } });
      qc.setQueryData(qk.me, me);
      return me;
    },
    [qc],
  );

  const logout = useCallback(async () => {
    try {
      await api.post("/auth/logout");
    } catch {
      // Signed out locally whatever the manager answered.
    } finally {
      await qc.cancelQueries();
      qc.removeQueries({ predicate: (query) => query.queryKey[0] !== "me" });
      qc.setQueryData(qk.me, null);
    }
  }, [qc]);

  const me = q.data ?? null;
  const value = useMemo<AuthState>(
    () => ({
      me,
      isLoading: q.isLoading,
      authMode: me?.authMode ?? "unknown",
      login,
      logout,
      hasScope: (scope: string) => !!me && me.scopes.includes(scope),
    }),
    [me, q.isLoading, login, logout],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthState {
  const c = useContext(AuthContext);
  if (!c) throw new Error("useAuth outside AuthProvider");
  return c;
}
