import { useEffect, type KeyboardEvent, type RefObject } from "react";
import { movedIndex } from "../../lib/keyboard";
import { MENU_HEIGHT, MENU_WIDTH } from "../TerminalPaneHelpers";
import type { MenuState } from "./useTerminalMenu";

const menuItem =
  "block w-full px-3 py-2 text-left text-sm outline-none hover:bg-gray-100 focus-visible:bg-gray-100 disabled:cursor-not-allowed disabled:opacity-50 disabled:hover:bg-transparent";

const ENABLED_ITEM = '[role="menuitem"]:not(:disabled)';

export interface TerminalMenuProps {
  menu: MenuState;
  menuRef: RefObject<HTMLDivElement | null>;
  canPaste: boolean;
  onCopy: () => void;
  onPaste: () => void;
}

/** "复制" and "粘贴"; it takes the focus to its first usable entry, the arrow keys move on. */
export function TerminalMenu({ menu, menuRef, canPaste, onCopy, onPaste }: TerminalMenuProps) {
  const enabled = () => [
    ...(menuRef.current?.querySelectorAll<HTMLButtonElement>(ENABLED_ITEM) ?? []),
  ];

  // A menu opens anew each time: its first usable entry takes the focus.
  useEffect(() => {
    menuRef.current?.querySelector<HTMLButtonElement>(ENABLED_ITEM)?.focus();
  }, [menuRef]);

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>) {
    const items = enabled();
    const at = items.indexOf(event.target as HTMLButtonElement);
    const next = movedIndex(event.key, at, items.length, "vertical");
    if (next === null) return;
    event.preventDefault();
    items[next]?.focus();
  }

  return (
    <div
      ref={menuRef}
      role="menu"
      onKeyDown={onKeyDown}
      className="absolute z-20 overflow-hidden rounded-lg border border-gray-200 bg-white py-1 text-gray-800 shadow-lg"
      style={{ left: menu.x, top: menu.y, width: MENU_WIDTH, height: MENU_HEIGHT }}
    >
      <button
        type="button"
        role="menuitem"
        className={menuItem}
        disabled={!menu.hadSelection}
        onClick={onCopy}
      >
        复制
      </button>
      <button
        type="button"
        role="menuitem"
        className={menuItem}
        disabled={!canPaste}
        onClick={onPaste}
      >
        粘贴
      </button>
    </div>
  );
}
