import { describe, expect, it } from "vitest";
import { batchEndedWithFailure, RESULT_LINE_TONES, resultLineKind } from "./resultLines";

describe("resultLineKind", () => {
  it.each<[string, string]>([
    ["[OK] Node.js v22: Successfully installed", "ok"],
    ["[OK] Node.js v22 download: Downloaded installer: /c/node.tar.xz", "ok"],
    ["[FAIL] Claude Code: npm install -g @anthropic-ai/claude-code failed", "fail"],
    ["[FAIL] Batch install task panicked", "fail"],
    ["[FAIL] Batch install: busy", "fail"],
    ["[SKIP] Claude Code: dependency installation failed", "skip"],
    ["[SKIP] Git: already available", "skip"],
    ["[WARN] Node.js v22 Download prefetch failed: timeout. Install step will retry.", "warn"],
    ["[WARN] Installer download prefetch panicked", "warn"],
    ["npm: 已配置为 https://registry.npmmirror.com", "ok"],
    ["pip: 失败 - 写入文件失败: Is a directory", "fail"],
    ["", "ok"],
  ])("%j is %s", (line, kind) => {
    expect(resultLineKind(line)).toBe(kind);
  });

  it("gives every kind but success its own colour, none of them green", () => {
    const { ok, ...others } = RESULT_LINE_TONES;
    expect(ok).toMatch(/emerald|green/);
    const colours = Object.values(others);
    expect(new Set(colours).size).toBe(colours.length);
    for (const colour of colours) expect(colour).not.toMatch(/emerald|green/);
    expect(RESULT_LINE_TONES.fail).toMatch(/red/);
  });
});

describe("batchEndedWithFailure", () => {
  it.each<[string, string[], boolean]>([
    ["all installed", ["[OK] Node.js v22: ok", "[OK] Claude Code: ok"], false],
    [
      "skipped as already there",
      ["[SKIP] Node.js v22: already available", "[OK] Claude Code: ok"],
      false,
    ],
    [
      "a warning, then installed",
      ["[WARN] Node.js v22 Download prefetch failed: x", "[OK] Node.js v22: ok"],
      false,
    ],
    ["one task failed", ["[SKIP] Git: already available", "[FAIL] Claude Code: exit 1"], true],
    [
      "a task skipped for its dependency",
      ["[OK] Git: ok", "[SKIP] Claude Code: dependency installation failed"],
      true,
    ],
    ["no lines", [], false],
  ])("%s: %s", (_name, lines, failed) => {
    expect(batchEndedWithFailure(lines)).toBe(failed);
  });
});
