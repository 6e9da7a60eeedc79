import { useCallback, useEffect, useRef, useState } from "react";

export interface Status {
  ok: boolean;
  text: string;
}

/** Dashboard, environment, agent-configuration, launch and workbench pages clear after this. */
export const STATUS_CLEAR_MS = 4000;

/**
 * One inline status line. With `clearAfterMs` each message disappears that long
 * after it was set; without, it stays until the next one.
 */
export function useStatusLine(clearAfterMs?: number) {
  const [status, setStatusState] = useState<Status | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const setStatus = useCallback(
    (next: Status | null) => {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
      setStatusState(next);
      if (next && clearAfterMs) {
        timer.current = setTimeout(() => setStatusState(null), clearAfterMs);
      }
    },
    [clearAfterMs],
  );

  return [status, setStatus] as const;
}
