import { describe, expect, it } from "vitest";
import { installFakeBridge } from "../test/fakeBridge";
import {
  clampMenuPosition,
  quotePathsForTerminal,
  splitTerminalInput,
  writeTerminalChunked,
} from "./TerminalPaneHelpers";

const EMOJI = "😀"; // two UTF-16 units

describe("splitTerminalInput", () => {
  it.each([
    { name: "empty input", text: "", lengths: [] },
    { name: "one unit", text: "a", lengths: [1] },
    { name: "exactly 4096 units", text: "a".repeat(4096), lengths: [4096] },
    { name: "4097 units", text: "a".repeat(4097), lengths: [4096, 1] },
    {
      name: "a surrogate pair across the 4096 boundary",
      text: "a".repeat(4095) + EMOJI + "b",
      lengths: [4095, 3],
    },
    {
      name: "a surrogate pair that just fits",
      text: "a".repeat(4094) + EMOJI + "b",
      lengths: [4096, 1],
    },
    { name: "three full chunks", text: "x".repeat(3 * 4096), lengths: [4096, 4096, 4096] },
  ])("$name", ({ text, lengths }) => {
    const chunks = splitTerminalInput(text);
    expect(chunks.map((c) => c.length)).toEqual(lengths);
    expect(chunks.join("")).toBe(text);
  });

  it("never splits a pair in a long run of pairs at odd offsets", () => {
    const text = "a" + EMOJI.repeat(5000);
    const chunks = splitTerminalInput(text);
    expect(chunks.join("")).toBe(text);
    for (const chunk of chunks) {
      expect(chunk.length).toBeLessThanOrEqual(4096);
      expect(chunk).not.toMatch(/^[\uDC00-\uDFFF]|[\uD800-\uDBFF]$/);
    }
    expect(chunks[0]).toHaveLength(4095);
  });
});

describe("writeTerminalChunked", () => {
  it("sends the chunks in order, one call after the other", async () => {
    let inFlight = 0;
    let maxInFlight = 0;
    const bridge = installFakeBridge(async () => {
      inFlight += 1;
      maxInFlight = Math.max(maxInFlight, inFlight);
      await new Promise((r) => setTimeout(r, 1));
      inFlight -= 1;
      return null;
    });
    const text = "a".repeat(4096) + "b".repeat(4096) + "c";
    await writeTerminalChunked(7, text);
    const calls = bridge.callsOf("write_terminal");
    expect(calls.map((c) => c.payload.id)).toEqual([7, 7, 7]);
    expect(calls.map((c) => c.payload.data)).toEqual(["a".repeat(4096), "b".repeat(4096), "c"]);
    expect(maxInFlight).toBe(1);
  });

  it("stops at the first failing call and fails with its text", async () => {
    const bridge = installFakeBridge((cmd, payload) => {
      if (cmd === "write_terminal" && String(payload.data).startsWith("b")) {
        throw new Error("Terminal 7 does not exist");
      }
      return null;
    });
    const text = "a".repeat(4096) + "b".repeat(4096) + "c";
    await expect(writeTerminalChunked(7, text)).rejects.toBe("Terminal 7 does not exist");
    expect(bridge.callsOf("write_terminal")).toHaveLength(2);
  });

  it("makes no call for empty input", async () => {
    const bridge = installFakeBridge();
    await writeTerminalChunked(1, "");
    expect(bridge.calls).toHaveLength(0);
  });
});

describe("quotePathsForTerminal", () => {
  it.each([
    { paths: ["C:\\a b\\x.txt", "D:\\y"], text: '"C:\\a b\\x.txt" "D:\\y" ' },
    { paths: ["/home/u/my file.txt"], text: '"/home/u/my file.txt" ' },
    { paths: ['/tmp/say "hi".txt'], text: '"/tmp/say \\"hi\\".txt" ' },
    // The shell expands $ and backquotes inside double quotes: a name must not run anything.
    { paths: ["/tmp/$(rm -rf ~).txt"], text: '"/tmp/\\$(rm -rf ~).txt" ' },
    { paths: ["/tmp/`id`"], text: '"/tmp/\\`id\\`" ' },
    // A backslash before a quote or at the end would otherwise end the quoting early.
    { paths: ["/tmp/a\\", "b"], text: '"/tmp/a\\\\" "b" ' },
    { paths: ['/tmp/a\\"b'], text: '"/tmp/a\\\\\\"b" ' },
    { paths: ["/tmp/a\\$HOME"], text: '"/tmp/a\\\\\\$HOME" ' },
    { paths: ["/tmp/数据 文件"], text: '"/tmp/数据 文件" ' },
    { paths: [], text: "" },
  ])("$paths", ({ paths, text }) => {
    expect(quotePathsForTerminal(paths)).toBe(text);
  });
});

describe("clampMenuPosition", () => {
  const pane = { left: 100, top: 50, width: 600, height: 400 };
  it.each([
    { name: "inside", x: 200, y: 100, expected: { x: 100, y: 50 } },
    { name: "near the lower right corner", x: 690, y: 440, expected: { x: 488, y: 312 } },
    { name: "left of and above the pane", x: 90, y: 10, expected: { x: 0, y: 0 } },
  ])("$name", ({ x, y, expected }) => {
    expect(clampMenuPosition(x, y, pane, 112, 88)).toEqual(expected);
  });

  it("keeps a menu larger than the pane at the pane's corner", () => {
    expect(
      clampMenuPosition(150, 80, { left: 100, top: 50, width: 80, height: 40 }, 112, 88),
    ).toEqual({
      x: 0,
      y: 0,
    });
  });
});
