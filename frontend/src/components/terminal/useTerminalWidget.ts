import { FitAddon } from "@xterm/addon-fit";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef, type RefObject } from "react";
import { TERMINAL_THEMES, writeTerminalChunked, type ThemeMode } from "../TerminalPaneHelpers";

/** Quiet time before a size change is fitted and reported, and before an activated pane is. */
export const FIT_DELAY_MS = 50;

const ignore = () => {};

export interface TerminalWidget {
  termRef: RefObject<Terminal | null>;
  fitRef: RefObject<FitAddon | null>;
}

/**
 * The terminal widget of a pane, opened in `containerRef` while there is a terminal id: fitted
 * once after 50 ms without telling the host, its input sent to the host terminal, its colours
 * following the theme mode without being re-created.
 */
export function useTerminalWidget(
  containerRef: RefObject<HTMLDivElement | null>,
  terminalId: number | null,
  themeMode: ThemeMode,
): TerminalWidget {
  const termRef = useRef<Terminal | null>(null);
  const fitRef = useRef<FitAddon | null>(null);
  const themeRef = useRef(themeMode);

  useEffect(() => {
    const container = containerRef.current;
    if (terminalId === null || !container) return;
    const term = new Terminal({
      cursorBlink: true,
      fontSize: 14,
      fontFamily: 'Menlo, Monaco, "Courier New", monospace',
      allowTransparency: false,
      convertEol: true,
      scrollback: 10000,
      theme: TERMINAL_THEMES[themeRef.current].palette,
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.loadAddon(new WebLinksAddon());
    term.open(container);
    termRef.current = term;
    fitRef.current = fit;

    const firstFit = setTimeout(() => {
      try {
        fit.fit();
      } catch {
        // Not laid out yet.
      }
    }, FIT_DELAY_MS);
    const input = term.onData((data) => {
      writeTerminalChunked(terminalId, data).catch(ignore);
    });

    return () => {
      clearTimeout(firstFit);
      input.dispose();
      term.dispose();
      termRef.current = null;
      fitRef.current = null;
    };
  }, [containerRef, terminalId]);

  useEffect(() => {
    themeRef.current = themeMode;
    if (termRef.current) termRef.current.options.theme = TERMINAL_THEMES[themeMode].palette;
  }, [themeMode]);

  return { termRef, fitRef };
}
