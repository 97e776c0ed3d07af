import { queryOptions, type QueryClient } from "@tanstack/react-query";
import { api, ApiError } from "./client";
import type { MeResponse } from "./types";

const meKey = ["me"] as const;

// Who is signed in. A 401 answer means signed out and is no error; no retry, fresh for
// 5 minutes.
export const meQuery = () =>
  queryOptions({
    queryKey: meKey,
    queryFn: async (): Promise<MeResponse | null> => {
      try {
        return await api.get<MeResponse>("/auth/me", { quiet401: true });
      } catch (e) {
        if (e instanceof ApiError && e.status === 401) return null;
        throw e;
      }
    },
    retry: false,
    staleTime: 5 * 60_000,
  });

export function setMe(qc: QueryClient, me: MeResponse | null): void {
  qc.setQueryData(meKey, me);
}

export async function signIn(qc: QueryClient, username: string, password: string): Promise<MeResponse> {
  const me = await api.post<MeResponse>("/auth/login", { body: { username, password } });
  setMe(qc, me);
  return me;
}

// Signs out here whatever the manager answers: every read but the identity is dropped.
export async function signOut(qc: QueryClient): Promise<void> {
  try {
    await api.post("/auth/logout");
  } catch {
    // Signed out locally whatever the manager answered.
  } finally {
    await qc.cancelQueries();
    qc.removeQueries({ predicate: (query) => query.queryKey[0] !== meKey[0] });
    setMe(qc, null);
  }
}
