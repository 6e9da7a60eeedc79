import { FitAddon } from "@xterm/addon-fit";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useCallback, useEffect, useRef, useState, type MouseEvent } from "react";
import {
  clipboardReadText,
  clipboardWriteText,
  listenDragDrop,
  listenEvent,
  readTerminalBuffer,
  resizeTerminal,
  type TerminalChunk,
  type UnlistenFn,
} from "../lib/host";
import {
  clampMenuPosition,
  MENU_HEIGHT,
  MENU_WIDTH,
  quotePathsForTerminal,
  TERMINAL_THEMES,
  writeTerminalChunked,
  type ThemeMode,
} from "./TerminalPaneHelpers";

/** Quiet time before a size change is fitted and reported, and before an activated pane is. */
const FIT_DELAY_MS = 50;

export interface TerminalPaneProps {
  terminalId: number | null;
  themeMode: ThemeMode;
  isActive?: boolean;
  onExit?: () => void;
}

interface MenuState {
  x: number;
  y: number;
  hadSelection: boolean;
}

const ignore = () => {};

/** One host terminal in a terminal widget. */
export function TerminalPane({
  terminalId,
  themeMode,
  isActive = true,
  onExit,
}: TerminalPaneProps) {
  const paneRef = useRef<HTMLDivElement>(null);
  const containerRef = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const termRef = useRef<Terminal | null>(null);
  const fitRef = useRef<FitAddon | null>(null);
  const activeRef = useRef(isActive);
  const themeRef = useRef(themeMode);
  const onExitRef = useRef(onExit);
  const [menu, setMenu] = useState<MenuState | null>(null);

  useEffect(() => {
    activeRef.current = isActive;
    onExitRef.current = onExit;
  });

  const fitAndReport = useCallback(() => {
    const term = termRef.current;
    const fit = fitRef.current;
    if (!activeRef.current || !term || !fit || terminalId === null) return;
    try {
      fit.fit();
    } catch {
      // A container without a size cannot be fitted.
    }
    resizeTerminal(terminalId, term.cols, term.rows).catch(ignore);
  }, [terminalId]);

  // The widget, its input, its size and the output of the host terminal.
  useEffect(() => {
    const container = containerRef.current;
    if (terminalId === null || !container) return;
    let alive = true;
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

    let resizeTimer: ReturnType<typeof setTimeout> | null = null;
    const observer =
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver(() => {
            if (resizeTimer) clearTimeout(resizeTimer);
            resizeTimer = setTimeout(() => {
              resizeTimer = null;
              fitAndReport();
            }, FIT_DELAY_MS);
          });
    observer?.observe(container);

    // Output: live events and the host's buffer, each chunk written at most once
    // and in order. Live chunks that arrive before the buffered ones are held back
    // until the catch-up read has answered, so none of the buffered ones is lost.
    let lastSeq = 0;
    let held: TerminalChunk[] | null = [];
    const write = (chunk: TerminalChunk) => {
      if (!alive || typeof chunk?.seq !== "number" || chunk.seq <= lastSeq) return;
      lastSeq = chunk.seq;
      term.write(String(chunk.data ?? ""));
    };
    const exited = () => {
      if (alive) onExitRef.current?.();
    };
    const unlisten: UnlistenFn[] = [];
    const subscribe = async (event: string, handler: Parameters<typeof listenEvent>[1]) => {
      try {
        const undo = await listenEvent(event, handler);
        if (alive) unlisten.push(undo);
        else void undo();
      } catch {
        // Without the subscription the pane shows what the buffer holds.
      }
    };
    void (async () => {
      await subscribe(`terminal-output-${terminalId}`, ({ payload }) => {
        const chunk = payload as TerminalChunk;
        if (held) held.push(chunk);
        else write(chunk);
      });
      // A subscription completed after the pane was destroyed is undone in `subscribe`.
      if (!alive) return;
      await subscribe(`terminal-exit-${terminalId}`, exited);
      if (!alive) return;
      try {
        const reply = await readTerminalBuffer(terminalId, lastSeq);
        if (!alive) return;
        for (const chunk of reply?.chunks ?? []) write(chunk);
        if (reply?.exited) exited();
      } catch {
        // Live output still follows.
      }
      const pending = held ?? [];
      held = null;
      for (const chunk of pending) write(chunk);
    })();

    return () => {
      alive = false;
      clearTimeout(firstFit);
      if (resizeTimer) clearTimeout(resizeTimer);
      observer?.disconnect();
      input.dispose();
      term.dispose();
      termRef.current = null;
      fitRef.current = null;
      for (const undo of unlisten.splice(0)) void undo();
    };
  }, [terminalId, fitAndReport]);

  // Each activation fits and reports the size once the pane is shown.
  useEffect(() => {
    if (!isActive) return;
    const timer = setTimeout(fitAndReport, FIT_DELAY_MS);
    return () => clearTimeout(timer);
  }, [isActive, fitAndReport]);

  useEffect(() => {
    themeRef.current = themeMode;
    if (termRef.current) termRef.current.options.theme = TERMINAL_THEMES[themeMode].palette;
  }, [themeMode]);

  // Files dropped on the window go to the active pane's terminal.
  useEffect(() => {
    if (!isActive || terminalId === null) return;
    let alive = true;
    let undo: UnlistenFn | null = null;
    listenDragDrop((event) => {
      if (!alive || event.type !== "drop" || event.paths.length === 0) return;
      writeTerminalChunked(terminalId, quotePathsForTerminal(event.paths))
        .catch(ignore)
        .finally(() => termRef.current?.focus());
    }).then((fn) => {
      if (alive) undo = fn;
      else void fn();
    }, ignore);
    return () => {
      alive = false;
      if (undo) void undo();
    };
  }, [isActive, terminalId]);

  // The menu closes on a press outside it and on Escape.
  useEffect(() => {
    if (!menu) return;
    const onPointerDown = (event: PointerEvent) => {
      if (!menuRef.current?.contains(event.target as Node)) setMenu(null);
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") setMenu(null);
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("keydown", onKeyDown, true);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("keydown", onKeyDown, true);
    };
  }, [menu]);

  function openMenu(event: MouseEvent<HTMLDivElement>) {
    event.preventDefault();
    const pane = paneRef.current;
    if (!pane) return;
    const term = termRef.current;
    term?.focus();
    const rect = pane.getBoundingClientRect();
    const position = clampMenuPosition(event.clientX, event.clientY, rect, MENU_WIDTH, MENU_HEIGHT);
    setMenu({ ...position, hadSelection: !!term && term.getSelection() !== "" });
  }

  async function copy() {
    const term = termRef.current;
    const selection = term?.getSelection() ?? "";
    if (!selection) return;
    try {
      await clipboardWriteText(selection);
    } catch {
      return;
    }
    termRef.current?.focus();
    setMenu(null);
  }

  async function paste() {
    if (terminalId === null) return;
    let text: string;
    try {
      text = await clipboardReadText();
    } catch {
      return;
    }
    const term = termRef.current;
    if (typeof text === "string" && text) term?.paste(text);
    term?.focus();
    setMenu(null);
  }

  const menuItem =
    "block w-full px-3 py-2 text-left text-sm hover:bg-gray-100 disabled:cursor-not-allowed disabled:opacity-50 disabled:hover:bg-transparent";

  return (
    <div
      ref={paneRef}
      data-testid="terminal-pane"
      className="relative h-full w-full overflow-hidden"
      style={{ background: TERMINAL_THEMES[themeMode].palette.background }}
      onContextMenu={openMenu}
    >
      <div ref={containerRef} className="h-full w-full" />
      {menu && (
        <div
          ref={menuRef}
          role="menu"
          className="absolute z-20 overflow-hidden rounded-lg border border-gray-200 bg-white py-1 text-gray-800 shadow-lg"
          style={{ left: menu.x, top: menu.y, width: MENU_WIDTH, height: MENU_HEIGHT }}
        >
          <button
            type="button"
            role="menuitem"
            className={menuItem}
            disabled={!menu.hadSelection}
            onClick={() => void copy()}
          >
            复制
          </button>
          <button
            type="button"
            role="menuitem"
            className={menuItem}
            disabled={terminalId === null}
            onClick={() => void paste()}
          >
            粘贴
          </button>
        </div>
      )}
    </div>
  );
}
