import createClient from "openapi-fetch";
import { CLIENT_MARKER } from "./marker";

// A failed API call: the HTTP status, the API's error code (or "http_error" when the answer
// held none), its message (or the status text) and the request id when the API sent one.
export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  readonly requestId?: string;

  constructor(status: number, code: string, message: string, requestId?: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.requestId = requestId;
  }
}

// The browser event by which any 401 answer signs the console out.
export const UNAUTHORIZED_EVENT = "zv:unauthorized";

export type Method = "GET" | "POST" | "PATCH" | "DELETE";
export type QueryValue = string | number | boolean | undefined | null;

export interface CallOptions {
  // Values of the path's {name} placeholders, percent-encoded as URI components.
  path?: Record<string, string | number>;
  // Query parameters; those without a value are left out.
  query?: Record<string, QueryValue>;
  // Sent as JSON; a call without a body carries no Content-Type.
  body?: unknown;
  // A 401 answer dispatches no sign-out event (the identity read, whose 401 just means
  // "signed out").
  quiet401?: boolean;
}

export interface ApiClientOptions {
  baseUrl?: string;
  // Where the sign-out event goes; the browser window by default.
  events?: EventTarget;
  fetch?: typeof globalThis.fetch;
}

export interface ApiClient {
  call<T>(method: Method, path: string, opts?: CallOptions): Promise<T>;
  get<T>(path: string, opts?: CallOptions): Promise<T>;
  post<T>(path: string, opts?: CallOptions): Promise<T>;
  patch<T>(path: string, opts?: CallOptions): Promise<T>;
  del<T>(path: string, opts?: CallOptions): Promise<T>;
}

type Raw = {
  request(
    method: string,
    url: string,
    init: Record<string, unknown>,
  ): Promise<{ data?: unknown; error?: unknown; response: Response }>;
  use(m: { onRequest: (a: { request: Request }) => Request | undefined }): void;
};

function field(body: unknown, key: string): string | undefined {
  if (body && typeof body === "object" && !Array.isArray(body)) {
    const v = (body as Record<string, unknown>)[key];
    if (typeof v === "string" && v !== "") return v;
  }
  return undefined;
}

// The outcome check that every call passes: a non-success answer becomes an ApiError (after
// the sign-out event for a 401), a success gives the decoded body (undefined when empty).
export function checkAnswer<T>(
  res: { data?: unknown; error?: unknown; response: Response },
  events: EventTarget | undefined,
  quiet401 = false,
): T {
  const r = res.response;
  if (r.status < 200 || r.status > 299) {
    if (r.status === 401 && !quiet401 && events) {
      events.dispatchEvent(new Event(UNAUTHORIZED_EVENT));
    }
    const body = res.error;
    throw new ApiError(
      r.status,
      field(body, "code") ?? "http_error",
      field(body, "error") ?? r.statusText,
      field(body, "request_id"),
    );
  }
  return res.data as T;
}

export function createApiClient(opts: ApiClientOptions = {}): ApiClient {
  const events = opts.events ?? (typeof window !== "undefined" ? (window as EventTarget) : undefined);
  const raw = createClient({
    baseUrl: opts.baseUrl ?? "/api/v1",
    credentials: "same-origin",
    redirect: "follow",
    ...(opts.fetch ? { fetch: opts.fetch } : {}),
  }) as unknown as Raw;
  raw.use({
    onRequest({ request }) {
      request.headers.set("X-Requested-With", CLIENT_MARKER);
      return request;
    },
  });

  async function call<T>(method: Method, path: string, o: CallOptions = {}): Promise<T> {
    const query: Record<string, string | number | boolean> = {};
    for (const [k, v] of Object.entries(o.query ?? {})) {
      if (v !== undefined && v !== null && v !== "") query[k] = v;
    }
    const init: Record<string, unknown> = { params: { path: o.path ?? {}, query } };
    if (o.body !== undefined) init.body = o.body;
    const res = await raw.request(method, path, init);
    return checkAnswer<T>(res, events, o.quiet401);
  }

  return {
    call,
    get: (p, o) => call("GET", p, o),
    post: (p, o) => call("POST", p, o),
    patch: (p, o) => call("PATCH", p, o),
    del: (p, o) => call("DELETE", p, o),
  };
}

// The console's one client of the manager's API.
export const api = createApiClient();
