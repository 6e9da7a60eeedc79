import type { ITheme } from "@xterm/xterm";
import { writeTerminal } from "../lib/host";

export type ThemeMode = "light" | "dark";

/** The largest number of UTF-16 code units one `write_terminal` call carries. */
export const TERMINAL_WRITE_CHUNK = 4096;

export const MENU_WIDTH = 112;
export const MENU_HEIGHT = 88;

export const TERMINAL_THEMES: Record<ThemeMode, { label: string; palette: ITheme }> = {
  light: {
    label: "浅色",
    palette: {
      background: "#ffffff",
      foreground: "#383a42",
      cursor: "#526eff",
      cursorAccent: "#ffffff",
      selectionBackground: "#add6ff",
      selectionForeground: "#383a42",
      black: "#383a42",
      red: "#e45649",
      green: "#50a14f",
      yellow: "#c18401",
      blue: "#4078f2",
      magenta: "#a626a4",
      cyan: "#0184bc",
      white: "#a0a1a7",
      brightBlack: "#4f525e",
      brightRed: "#e06c75",
      brightGreen: "#98c379",
      brightYellow: "#e5c07b",
      brightBlue: "#61afef",
      brightMagenta: "#c678dd",
      brightCyan: "#56b6c2",
      brightWhite: "#ffffff",
    },
  },
  dark: {
    label: "深色",
    palette: {
      background: "#0d1117",
      foreground: "#c9d1d9",
      cursor: "#58a6ff",
      cursorAccent: "#0d1117",
      selectionBackground: "#264f78",
      selectionForeground: "#ffffff",
      black: "#484f58",
      red: "#ff7b72",
      green: "#3fb950",
      yellow: "#d29922",
      blue: "#58a6ff",
      magenta: "#bc8cff",
      cyan: "#39c5cf",
      white: "#b1bac4",
      brightBlack: "#6e7681",
      brightRed: "#ffa198",
      brightGreen: "#56d364",
      brightYellow: "#e3b341",
      brightBlue: "#79c0ff",
      brightMagenta: "#d2a8ff",
      brightCyan: "#56d4dd",
      brightWhite: "#f0f6fc",
    },
  },
};

/**
 * Cuts input into pieces of at most `TERMINAL_WRITE_CHUNK` UTF-16 units without
 * splitting a surrogate pair. Empty input gives no piece.
 */
export function splitTerminalInput(text: string): string[] {
  if (text.length === 0) return [];
  if (text.length <= TERMINAL_WRITE_CHUNK) return [text];
  const chunks: string[] = [];
  let start = 0;
  let i = 0;
  while (i < text.length) {
    const width = (text.codePointAt(i) ?? 0) > 0xffff ? 2 : 1;
    if (i + width - start > TERMINAL_WRITE_CHUNK) {
      chunks.push(text.slice(start, i));
      start = i;
    }
    i += width;
  }
  chunks.push(text.slice(start));
  return chunks;
}

/**
 * Sends text to one terminal, chunk after chunk, each call awaited before the
 * next. Fails with the first failing call; the remaining chunks are not sent.
 */
export async function writeTerminalChunked(terminalId: number, text: string): Promise<void> {
  for (const chunk of splitTerminalInput(text)) {
    await writeTerminal(terminalId, chunk);
  }
}

/**
 * Dropped paths as shell words: each in double quotes, joined by blanks, one
 * blank after the last. Inside the quotes a backslash goes before each `"`,
 * `$` and backquote, and before a backslash that would otherwise escape one
 * of them or the closing quote, so that the shell takes every path literally
 * and a file name can never expand or run anything.
 */
export function quotePathsForTerminal(paths: readonly string[]): string {
  return paths
    .map((path) => {
      const escaped = path.replace(/\\(?=[\\"$`]|$)/g, "\\\\").replace(/["$`]/g, "\\$&");
      return `"${escaped}" `;
    })
    .join("");
}

export interface PaneRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The menu's position relative to the pane, kept inside it. */
export function clampMenuPosition(
  pointerX: number,
  pointerY: number,
  pane: PaneRect,
  menuWidth: number,
  menuHeight: number,
): { x: number; y: number } {
  return {
    x: Math.max(0, Math.min(pointerX - pane.left, pane.width - menuWidth)),
    y: Math.max(0, Math.min(pointerY - pane.top, pane.height - menuHeight)),
  };
}
