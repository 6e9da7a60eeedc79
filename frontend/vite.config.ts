import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vitest/config";

const here = dirname(fileURLToPath(import.meta.url));

// Build-time settings shared with the C++ build. The test build points the
// origins at loopback fakes through CORVEL_SETTINGS_FILE.
function loadSettings(): unknown {
  const file = process.env.CORVEL_SETTINGS_FILE
    ? resolve(process.env.CORVEL_SETTINGS_FILE)
    : resolve(here, "../config/settings.json");
  return JSON.parse(readFileSync(file, "utf8"));
}

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: {
    __CORVEL_SETTINGS__: JSON.stringify(loadSettings()),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
  },
  test: {
    testTimeout: 20000,
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
  },
});
