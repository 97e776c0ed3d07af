import { useQuery, useQueryClient } from "@tanstack/react-query";
import { createContext, useCallback, useContext, useEffect, useMemo, type ReactNode } from "react";
import { meQuery, setMe, signIn, signOut } from "../api/auth";
import { UNAUTHORIZED_EVENT } from "../api/client";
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

export function AuthProvider({ children }: { children: ReactNode }) {
  const qc = useQueryClient();
  // Any failure of this read but a 401 leaves the console signed out as well.
  const q = useQuery(meQuery());

  useEffect(() => {
    const forget = () => setMe(qc, null);
    window.addEventListener(UNAUTHORIZED_EVENT, forget);
    return () => window.removeEventListener(UNAUTHORIZED_EVENT, forget);
  }, [qc]);

  const login = useCallback((username: string, password: string) => signIn(qc, username, password), [qc]);
  const logout = useCallback(() => signOut(qc), [qc]);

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
