// Lint for the page: TypeScript's recommended rules, the React hooks rules, and the
// layering rule that screens take what they need from their props, never from the root.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: { ecmaVersion: 2022, sourceType: "module" },
    rules: {
      // warnings would pass unnoticed in the test run
      "react-hooks/exhaustive-deps": "error",
      // a leading underscore marks a parameter kept for the caller's signature
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
    },
  },
  {
    // build-time scripts run under Node
    files: ["art/**/*.mjs"],
    languageOptions: { globals: { process: "readonly", console: "readonly" } },
  },
  {
    files: ["src/screens/**/*.{ts,tsx}"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            {
              group: ["**/StudioApp", "**/StudioApp.tsx", "**/main", "**/main.tsx"],
              message: "Screens get state and actions through their props (screens/props.ts), not from the root.",
            },
          ],
        },
      ],
    },
  },
);
