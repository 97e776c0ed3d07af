import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ApiError, createApiClient, UNAUTHORIZED_EVENT } from "../src/api/client";
import { CLIENT_MARKER } from "../src/api/marker";

// A real HTTP server on loopback that answers by path and records what it was sent.
interface Seen {
  method?: string;
  url?: string;
  headers?: IncomingMessage["headers"];
  body?: string;
}
let server: Server;
let base = "";
const seen: Seen = {};

function answer(res: ServerResponse, status: number, body: string, type?: string, text?: string) {
  if (type) res.setHeader("Content-Type", type);
  res.writeHead(status, text);
  res.end(body);
}

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      Object.assign(seen, { method: req.method, url: req.url, headers: req.headers, body });
      const path = (req.url ?? "").split("?")[0];
      switch (path) {
        case "/api/v1/json-error":
          return answer(
            res,
            409,
            '{"error":"code already exists","code":"conflict","request_id":"r-1"}\n',
            "application/json",
          );
        case "/api/v1/unauthorized":
          return answer(res, 401, '{"error":"invalid token","code":"unauthorized"}\n', "application/json");
        case "/api/v1/bad-gateway":
          return answer(res, 502, "<html>upstream down</html>", "text/html", "Bad Gateway");
        case "/api/v1/empty-504":
          return answer(res, 504, "", undefined, "Gateway Timeout");
        case "/api/v1/json-not-object":
          return answer(res, 500, '"just a string"', "application/json", "Internal Server Error");
        case "/api/v1/no-content":
          return answer(res, 204, "");
        default:
          return answer(res, 200, '{"ok":true}\n', "application/json");
      }
    });
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}/api/v1`;
});
afterAll(() => new Promise<void>((r) => server.close(() => r())));

function client() {
  const events = new EventTarget();
  let fired = 0;
  events.addEventListener(UNAUTHORIZED_EVENT, () => fired++);
  return { c: createApiClient({ baseUrl: base, events }), fired: () => fired };
}

async function failure(p: Promise<unknown>): Promise<ApiError> {
  try {
    await p;
  } catch (e) {
    expect(e).toBeInstanceOf(ApiError);
    return e as ApiError;
  }
  throw new Error("call succeeded");
}

describe("ApiError from the answer", () => {
  const cases = [
    {
      path: "/json-error",
      want: { status: 409, code: "conflict", message: "code already exists", requestId: "r-1" },
    },
    {
      path: "/bad-gateway",
      want: { status: 502, code: "http_error", message: "Bad Gateway", requestId: undefined },
    },
    {
      path: "/empty-504",
      want: { status: 504, code: "http_error", message: "Gateway Timeout", requestId: undefined },
    },
    {
      path: "/json-not-object",
      want: { status: 500, code: "http_error", message: "Internal Server Error", requestId: undefined },
    },
  ];
  for (const tc of cases) {
    it(tc.path, async () => {
      const { c, fired } = client();
      const e = await failure(c.get(tc.path));
      expect({ status: e.status, code: e.code, message: e.message, requestId: e.requestId }).toEqual(tc.want);
      expect(e.name).toBe("ApiError");
      expect(fired()).toBe(0);
    });
  }
});

describe("401 answers", () => {
  it("dispatch the sign-out event before the error", async () => {
    const { c, fired } = client();
    const e = await failure(c.post("/unauthorized", { body: { a: 1 } }));
    expect(e.status).toBe(401);
    expect(e.code).toBe("unauthorized");
    expect(fired()).toBe(1);
  });
  it("stay quiet when the call asks so", async () => {
    const { c, fired } = client();
    await failure(c.get("/unauthorized", { quiet401: true }));
    expect(fired()).toBe(0);
  });
});

describe("requests", () => {
  it("carry the marker, JSON bodies, encoded path values and only set query values", async () => {
    const { c } = client();
    const got = await c.patch<{ ok: boolean }>("/links/{code}", {
      path: { code: "a b/ä" },
      query: { q: "x y", empty: "", none: undefined, limit: 25 },
      body: { title: "t" },
    });
    expect(got).toEqual({ ok: true });
    expect(seen.method).toBe("PATCH");
    expect(seen.url).toBe("/api/v1/links/a%20b%2F%C3%A4?q=x%20y&limit=25");
    expect(seen.headers?.["x-requested-with"]).toBe(CLIENT_MARKER);
    expect(seen.headers?.["content-type"]).toBe("application/json");
    expect(seen.body).toBe('{"title":"t"}');
  });
  it("without a body send no Content-Type", async () => {
    const { c } = client();
    await c.post("/links/{code}/expire", { path: { code: "abc" } });
    expect(seen.headers?.["content-type"]).toBeUndefined();
    expect(seen.headers?.["x-requested-with"]).toBe(CLIENT_MARKER);
  });
  it("give undefined for an empty success", async () => {
    const { c } = client();
    expect(await c.del("/no-content")).toBeUndefined();
  });
  it("throw the browser's own error when the server cannot be reached", async () => {
    const c = createApiClient({ baseUrl: "http://127.0.0.1:1/api/v1", events: new EventTarget() });
    const e = await c.get("/x").catch((x: unknown) => x);
    expect(e).not.toBeInstanceOf(ApiError);
    expect(e).toBeInstanceOf(TypeError);
  });
});
