// The console's files as a real manager sends them: each text file in brotli or gzip as the
// request allows, bytes that decode to the file itself, and ranges and validators of the
// bytes sent. Every file is found from the entry page, as a browser finds it.
import assert from "node:assert/strict";
import { request } from "node:http";
import { after, before, describe, it } from "node:test";
import { brotliDecompressSync, gunzipSync } from "node:zlib";
import { startManager } from "./harness.mjs";

let manager;
before(async () => {
  manager = await startManager();
});
after(async () => {
  await manager?.stop();
});

// One raw answer: node's own client decodes nothing. `from` is the loopback address it is sent
// from: the manager limits requests per address, and a file's checks come from one of its own.
function get(path, headers = {}, from = "127.0.0.1") {
  return new Promise((resolve, reject) => {
    const req = request(manager.base + path, { headers, localAddress: from }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () =>
        resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }),
      );
    });
    req.on("error", reject);
    req.end();
  });
}

// The entry page and every script and style sheet reachable from it.
async function consoleFiles() {
  const found = ["/"];
  for (let i = 0; i < found.length; i++) {
    const text = (await get(found[i], { "Accept-Encoding": "identity" })).body.toString();
    for (const m of text.matchAll(/\/?assets\/[\w.-]+\.(?:js|css)/g)) {
      const path = m[0].startsWith("/") ? m[0] : "/" + m[0];
      if (!found.includes(path)) found.push(path);
    }
  }
  return found;
}

const ENCODINGS = [
  { accept: "br, gzip", encoding: "br", decode: brotliDecompressSync },
  { accept: "gzip", encoding: "gzip", decode: gunzipSync },
  { accept: "identity", encoding: undefined, decode: (b) => b },
];

describe("the console's files", () => {
  it("are sent in the best encoding asked for, and decode to the file", async () => {
    const files = await consoleFiles();
    assert.ok(files.filter((f) => f.endsWith(".js")).length >= 5, `scripts found: ${files}`);
    for (const [i, path] of files.entries()) {
      const from = `127.0.1.${i + 1}`;
      const plain = await get(path, { "Accept-Encoding": "identity" }, from);
      assert.equal(plain.status, 200, path);
      const tags = new Set();
      for (const e of ENCODINGS) {
        const r = await get(path, { "Accept-Encoding": e.accept }, from);
        assert.equal(r.status, 200, `${path} ${e.accept}`);
        assert.equal(r.headers["content-encoding"], e.encoding, `${path} ${e.accept}`);
        assert.equal(r.headers.vary, "Accept-Encoding", path);
        assert.equal(r.headers["content-type"], plain.headers["content-type"], path);
        assert.equal(r.headers["cache-control"], plain.headers["cache-control"], path);
        assert.ok(e.decode(r.body).equals(plain.body), `${path} in ${e.accept} decodes to the file`);
        if (e.encoding) assert.ok(r.body.length < plain.body.length, `${path} in ${e.encoding} is smaller`);
        tags.add(r.headers.etag);
      }
      assert.equal(tags.size, ENCODINGS.length, `${path}: one tag per encoding`);
    }
  });

  it("answer ranges and validators of the bytes sent in each encoding", async () => {
    const entry = (await consoleFiles()).find((f) => /\/index-[\w-]+\.js$/.test(f));
    const from = "127.0.2.1";
    for (const e of ENCODINGS) {
      const whole = await get(entry, { "Accept-Encoding": e.accept }, from);
      const part = await get(entry, { "Accept-Encoding": e.accept, Range: "bytes=100-199" }, from);
      assert.equal(part.status, 206, e.accept);
      assert.equal(part.headers["content-range"], `bytes 100-199/${whole.body.length}`, e.accept);
      assert.equal(part.headers["content-encoding"], e.encoding, e.accept);
      assert.ok(part.body.equals(whole.body.subarray(100, 200)), e.accept);
      const again = await get(
        entry,
        { "Accept-Encoding": e.accept, "If-None-Match": whole.headers.etag },
        from,
      );
      assert.equal(again.status, 304, e.accept);
      assert.equal(again.body.length, 0, e.accept);
      assert.equal(again.headers.etag, whole.headers.etag, e.accept);
    }
  });
});
