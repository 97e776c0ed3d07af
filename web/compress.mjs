// Keeps a brotli (.br) and a gzip (.gz) copy beside each text file of the built console, so
// that the manager sends compressed bytes without compressing anything per request. A copy
// that would not be smaller than its file is not kept. The folder is ZV_WEB_OUT, else dist.
import { readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

const TEXT = /\.(html|js|mjs|css|json|map|svg|txt|xml|webmanifest)$/i;

function* files(dir) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) yield* files(p);
    else if (e.isFile()) yield p;
  }
}

const out = process.env.ZV_WEB_OUT || "dist";
let raw = 0;
let br = 0;
let gz = 0;
for (const path of [...files(out)]) {
  if (!TEXT.test(path)) continue;
  const data = readFileSync(path);
  const copies = {
    ".br": brotliCompressSync(data, {
      params: {
        [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT,
        [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
        [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
      },
    }),
    ".gz": gzipSync(data, { level: 9 }),
  };
  for (const [suffix, bytes] of Object.entries(copies)) {
    if (bytes.length < data.length) writeFileSync(path + suffix, bytes);
    else rmSync(path + suffix, { force: true });
  }
  raw += data.length;
  br += Math.min(copies[".br"].length, data.length);
  gz += Math.min(copies[".gz"].length, data.length);
}
console.log(`compressed text files: ${raw} B, ${br} B brotli, ${gz} B gzip`);
