import { useCallback, useEffect, useState } from "react";
import { useSearchParams } from "react-router-dom";
import type { LinkListParams } from "../api/links";

export const PAGE_SIZE = 25;
const SEARCH_PAUSE_MS = 300;

export type SortKey = "code" | "expiresAt" | "createTime";

export interface LinksView {
  q: string;
  sort: string;
  order: string;
  page: number;
}

// The view's state as the URL holds it.
function readView(p: URLSearchParams): LinksView {
  const page = Math.max(1, Math.floor(Number(p.get("page") ?? "1")) || 1);
  return {
    q: p.get("q") ?? "",
    sort: p.get("sort") || "createTime",
    order: p.get("order") || "desc",
    page,
  };
}

// The order a click on a column's head asks for: ascending, or descending when the column is
// already sorted ascending.
export function nextSort(cur: { sort: string; order: string }, col: SortKey) {
  return { sort: col, order: cur.sort === col && cur.order === "asc" ? "desc" : "asc" };
}

// The links page's view, kept in the URL so that it can be bookmarked and the back button
// works: the search text as typed (sent 300 ms after the last key, replacing the history
// entry), the sort, the page, and the list parameters they give.
export function useLinksView() {
  const [params, setParams] = useSearchParams();
  const view = readView(params);
  const [typed, setTyped] = useState(view.q);

  // Changes the URL's view parameters; any change but the page drops the page.
  const setView = useCallback(
    (change: Record<string, string | undefined>, replace = false) => {
      setParams(
        (prev) => {
          const next = new URLSearchParams(prev);
          for (const [k, v] of Object.entries(change)) {
            if (v === undefined || v === "") next.delete(k);
            else next.set(k, v);
          }
          if (!("page" in change)) next.delete("page");
          return next;
        },
        { replace },
      );
    },
    [setParams],
  );

  // The URL's q wins when it changes from elsewhere (the back button).
  const [shownQ, setShownQ] = useState(view.q);
  if (shownQ !== view.q) {
    setShownQ(view.q);
    setTyped(view.q);
  }
  useEffect(() => {
    if (typed === view.q) return;
    const id = setTimeout(() => setView({ q: typed }, true), SEARCH_PAUSE_MS);
    return () => clearTimeout(id);
  }, [typed, view.q, setView]);

  const listParams: LinkListParams = {
    q: view.q || undefined,
    sort: view.sort,
    order: view.order,
    limit: PAGE_SIZE,
    offset: (view.page - 1) * PAGE_SIZE,
  };
  return {
    view,
    typed,
    setTyped,
    listParams,
    sortBy: (col: SortKey) => setView(nextSort(view, col)),
    setPage: (page: number) => setView({ page: String(page) }),
  };
}
