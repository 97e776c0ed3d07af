import { defineConfig } from "vitest/config";
import { worldOutlines } from "./world.mjs";

// The console is served by the manager itself, so everything it loads is built in here: no
// script, font or map tile comes from anywhere else. ZV_WEB_OUT moves the output (the CMake
// build writes into its own tree).
const shared = [
  "/node_modules/react/",
  "/node_modules/react-dom/",
  "/node_modules/scheduler/",
  "/node_modules/@tanstack/",
  "/node_modules/openapi-fetch/",
  "/node_modules/react-i18next/",
  "/node_modules/lucide-react/",
  "/src/api/",
  "/src/components/",
  "/src/lib/",
];
// Charts, statistics helpers and country names: only the statistics views load these.
const stats = [
  "/node_modules/recharts/",
  "/node_modules/victory-vendor/",
  "/node_modules/d3-",
  "/node_modules/i18n-iso-countries/",
  "/src/stats/shared/",
];

export default defineConfig({
  plugins: [worldOutlines()],
  esbuild: { jsx: "automatic" },
  build: {
    outDir: process.env.ZV_WEB_OUT || "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    sourcemap: false,
    chunkSizeWarningLimit: 1500,
    rollupOptions: {
      onwarn(warning, warn) {
        // Libraries marked "use client" for server rendering; meaningless in a browser bundle.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
      output: {
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
        manualChunks(id) {
          const p = id.replace(/\\/g, "/");
          if (stats.some((s) => p.includes(s))) return "stats";
          if (shared.some((s) => p.includes(s))) return "shared";
          return undefined;
        },
      },
    },
  },
  test: {
    include: ["test/**/*.test.ts"],
    environment: "node",
    // A guard against a hung test, not a measure: the whole-world outline test takes seconds
    // on a loaded machine.
    testTimeout: 60_000,
  },
});
