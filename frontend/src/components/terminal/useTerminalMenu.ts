import { useEffect, useState, type MouseEvent, type RefObject } from "react";
import type { Terminal } from "@xterm/xterm";
import { clipboardReadText, clipboardWriteText } from "../../lib/host";
import { clampMenuPosition, MENU_HEIGHT, MENU_WIDTH } from "../TerminalPaneHelpers";

export interface MenuState {
  x: number;
  y: number;
  hadSelection: boolean;
}

/**
 * The pane's copy-and-paste menu: opened at the pointer (kept inside the pane), closed by a
 * press outside it or by Escape, which gives the widget the focus back.
 */
export function useTerminalMenu(
  paneRef: RefObject<HTMLDivElement | null>,
  menuRef: RefObject<HTMLDivElement | null>,
  termRef: RefObject<Terminal | null>,
  terminalId: number | null,
) {
  const [menu, setMenu] = useState<MenuState | null>(null);

  useEffect(() => {
    if (!menu) return;
    const onPointerDown = (event: PointerEvent) => {
      if (!menuRef.current?.contains(event.target as Node)) setMenu(null);
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      setMenu(null);
      if (menuRef.current?.contains(document.activeElement)) termRef.current?.focus();
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("keydown", onKeyDown, true);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("keydown", onKeyDown, true);
    };
  }, [menu, menuRef, termRef]);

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
    if (text) term?.paste(text);
    term?.focus();
    setMenu(null);
  }

  return { menu, openMenu, copy, paste };
}
