import { useEffect, useRef, type RefObject } from "react";

const FOCUSABLE =
  'button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), a[href], [tabindex]:not([tabindex="-1"])';

function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => {
    // Of a group of radio buttons only the checked one (or the first) takes part in Tab.
    if (!(el instanceof HTMLInputElement) || el.type !== "radio" || !el.name) return true;
    const group = [...box.querySelectorAll<HTMLInputElement>(`input[type="radio"]`)].filter(
      (r) => r.name === el.name,
    );
    return el.checked || (!group.some((r) => r.checked) && group[0] === el);
  });
}

/**
 * Keyboard behaviour of a modal dialog: it takes the focus when it opens, Tab and Shift+Tab
 * stay inside it, Escape closes it, and the focus goes back where it was when it closes.
 */
export function useDialogFocus(boxRef: RefObject<HTMLElement | null>, onClose: () => void) {
  const onCloseRef = useRef(onClose);
  useEffect(() => {
    onCloseRef.current = onClose;
  });

  useEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    (focusables(box)[0] ?? box).focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        onCloseRef.current();
        return;
      }
      if (event.key !== "Tab") return;
      const items = focusables(box);
      const first = items[0];
      const last = items[items.length - 1];
      if (!first || !last) {
        event.preventDefault();
        return;
      }
      const current = document.activeElement;
      const inside = current instanceof Node && box.contains(current);
      if (event.shiftKey && (!inside || current === first)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (!inside || current === last)) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("keydown", onKeyDown);
      if (before?.isConnected) before.focus();
    };
  }, [boxRef]);
}
