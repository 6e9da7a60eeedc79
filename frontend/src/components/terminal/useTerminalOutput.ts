import { useEffect, useRef, type RefObject } from "react";
import type { Terminal } from "@xterm/xterm";
import {
  listenEvent,
  readTerminalBuffer,
  type TerminalChunk,
  type UnlistenFn,
} from "../../lib/host";

/**
 * The host terminal's output in the widget: both event subscriptions first, then the catch-up
 * read of what the host buffers, then live output; each chunk is written at most once and in
 * order. The end of the terminal (an exit event, or `exited` in the catch-up reply) calls
 * `onExit`. A pane that is gone ignores whatever arrives late.
 */
export function useTerminalOutput(
  termRef: RefObject<Terminal | null>,
  terminalId: number | null,
  onExit: (() => void) | undefined,
) {
  const onExitRef = useRef(onExit);
  useEffect(() => {
    onExitRef.current = onExit;
  });

  useEffect(() => {
    const term = termRef.current;
    if (terminalId === null || !term) return;
    let alive = true;
    // Live chunks that arrive before the buffered ones are held back until the catch-up read
    // has answered, so none of the buffered ones is lost.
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
        for (const chunk of reply.chunks) write(chunk);
        if (reply.exited) exited();
      } catch {
        // Live output still follows.
      }
      const pending = held ?? [];
      held = null;
      for (const chunk of pending) write(chunk);
    })();

    return () => {
      alive = false;
      for (const undo of unlisten.splice(0)) void undo();
    };
  }, [termRef, terminalId]);
}
