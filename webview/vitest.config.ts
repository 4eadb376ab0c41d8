import { svelte } from "@sveltejs/vite-plugin-svelte";
import { defineConfig } from "vitest/config";

// Pure rules, and stores with the shell module replaced: no DOM. The Svelte plugin only compiles
// the runes of .svelte.ts stores. Views are tested in a real browser (tests/browser).
export default defineConfig({
  plugins: [svelte()],
  test: {
    include: ["tests/unit/**/*.test.ts", "../packages/i18n/tests/**/*.test.ts"],
    environment: "node",
  },
});
