import js from "@eslint/js";
import prettier from "eslint-config-prettier";
import { defineConfig } from "eslint/config";
import { createTypeScriptImportResolver } from "eslint-import-resolver-typescript";
import { flatConfigs as importConfigs } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import { configs as tsConfigs } from "typescript-eslint";

const FEATURES = ["./src/links", "./src/stats", "./src/admin", "./src/auth", "./src/layout"];

// The console's lint gate (`npm run lint`, also run by scripts/test): the TypeScript rules,
// the rules of hooks and the import rules; any finding, warnings included, fails. Layout is
// Prettier's alone.
export default defineConfig(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  tsConfigs.recommended,
  importConfigs.recommended,
  importConfigs.typescript,
  {
    settings: {
      "import-x/resolver-next": [createTypeScriptImportResolver({ project: "tsconfig.json" })],
    },
    rules: {
      "import-x/no-cycle": ["error", { ignoreExternal: true }],
      "import-x/no-self-import": "error",
      // Made by the build's own plugin (world.mjs), not found on disk.
      "import-x/no-unresolved": ["error", { ignore: ["^virtual:"] }],
      "import-x/no-useless-path-segments": "error",
      // The compiler checks default, named and namespace imports against the modules' own
      // types; these guess from the JavaScript, misread libraries whose default export is an
      // instance with methods of the same names (i18next, i18n-iso-countries), and the
      // namespace walk is the slowest rule of all.
      "import-x/default": "off",
      "import-x/namespace": "off",
      "import-x/no-named-as-default-member": "off",
    },
  },
  {
    // The console's layers: pages build on the features (links, stats, admin, auth, layout),
    // which build on the API modules, the shared controls and the helpers; never back. Only
    // the API modules call the API or name a read's key.
    files: ["src/**/*.{ts,tsx}"],
    rules: {
      "import-x/no-restricted-paths": [
        "error",
        {
          zones: [
            { target: FEATURES, from: ["./src/pages", "./src/App.tsx", "./src/main.tsx"] },
            {
              target: ["./src/api", "./src/components", "./src/lib", "./src/i18n"],
              from: [...FEATURES, "./src/pages", "./src/App.tsx", "./src/main.tsx"],
            },
            { target: "./src/api", from: "./src/components" },
            { target: "./src/components", from: "./src/api" },
          ],
        },
      ],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    languageOptions: { globals: globals.browser },
    rules: {
      ...reactHooks.configs.flat.recommended.rules,
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    files: ["e2e/**/*.mjs", "test/**/*.ts", "*.js", "*.mjs", "*.ts"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  prettier,
);
