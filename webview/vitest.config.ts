import { defineConfig } from "vitest/config";

// Pure rules only: no DOM, no framework. Views are tested in a real browser (tests/browser).
export default defineConfig({
  test: {
    include: ["tests/unit/**/*.test.ts", "../packages/i18n/tests/**/*.test.ts"],
    environment: "node",
  },
});
