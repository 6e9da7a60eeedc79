import { useCallback, useEffect, useRef, useState } from "react";

export const COPIED_MS = 2000;

/**
 * Copies text through the web view's clipboard and remembers, for 2000 ms,
 * which button did it (so that button can read "已复制").
 */
export function useCopied<Id = string>() {
  const [copied, setCopied] = useState<Id | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const copy = useCallback(async (id: Id, text: string) => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    if (timer.current) clearTimeout(timer.current);
    setCopied(id);
    timer.current = setTimeout(() => setCopied(null), COPIED_MS);
  }, []);

  return [copied, copy] as const;
}
