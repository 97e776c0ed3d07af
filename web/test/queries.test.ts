import { QueryObserver } from "@tanstack/react-query";
import { describe, expect, it } from "vitest";
import { ApiError } from "../src/api/client";
import { newQueryClient } from "../src/api/queries";

// How often the read cache asks before it shows a failure.
async function attempts(failure: Error): Promise<number> {
  const qc = newQueryClient();
  let calls = 0;
  const observer = new QueryObserver(qc, {
    queryKey: ["x"],
    queryFn: () => {
      calls++;
      return Promise.reject(failure);
    },
    retryDelay: 0,
  });
  await new Promise<void>((done) => {
    const stop = observer.subscribe((r) => {
      if (r.isError) {
        stop();
        done();
      }
    });
  });
  qc.clear();
  return calls;
}

describe("failed reads", () => {
  it.each([
    ["a 404", 1, new ApiError(404, "not_found", "Not found")],
    ["a 400", 1, new ApiError(400, "bad_request", "Bad request")],
    ["a 403", 1, new ApiError(403, "forbidden", "Forbidden")],
    ["a 429", 1, new ApiError(429, "rate_limited", "Too many")],
    ["a 500", 2, new ApiError(500, "internal_error", "Server error")],
    ["a 502 without a body", 2, new ApiError(502, "http_error", "Bad Gateway")],
    ["an unreachable server", 2, new TypeError("Failed to fetch")],
  ])("on %s: asked %i time(s)", async (_what, want, failure) => {
    expect(await attempts(failure)).toBe(want);
  });
});
