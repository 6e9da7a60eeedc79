import { useEffect, type RefObject } from "react";
import type { Terminal } from "@xterm/xterm";
import { listenDragDrop, type UnlistenFn } from "../../lib/host";
import { quotePathsForTerminal, writeTerminalChunked } from "../TerminalPaneHelpers";

const ignore = () => {};

/** Files dropped on the window go, quoted, to the active pane's terminal. */
export function useTerminalFileDrop(
  termRef: RefObject<Terminal | null>,
  terminalId: number | null,
  isActive: boolean,
) {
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
  }, [termRef, isActive, terminalId]);
}
