import { useRef } from "react";
import { TERMINAL_THEMES, type ThemeMode } from "./TerminalPaneHelpers";
import { TerminalMenu } from "./terminal/TerminalMenu";
import { useTerminalFileDrop } from "./terminal/useTerminalFileDrop";
import { useTerminalFit } from "./terminal/useTerminalFit";
import { useTerminalMenu } from "./terminal/useTerminalMenu";
import { useTerminalOutput } from "./terminal/useTerminalOutput";
import { useTerminalWidget } from "./terminal/useTerminalWidget";

export interface TerminalPaneProps {
  terminalId: number | null;
  themeMode: ThemeMode;
  isActive?: boolean;
  onExit?: () => void;
}

/** One host terminal in a terminal widget that fills the pane. */
export function TerminalPane({
  terminalId,
  themeMode,
  isActive = true,
  onExit,
}: TerminalPaneProps) {
  const paneRef = useRef<HTMLDivElement>(null);
  const containerRef = useRef<HTMLDivElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const widget = useTerminalWidget(containerRef, terminalId, themeMode);
  useTerminalFit(containerRef, widget, terminalId, isActive);
  useTerminalOutput(widget.termRef, terminalId, onExit);
  useTerminalFileDrop(widget.termRef, terminalId, isActive);
  const { menu, openMenu, copy, paste } = useTerminalMenu(
    paneRef,
    menuRef,
    widget.termRef,
    terminalId,
  );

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
        <TerminalMenu
          menu={menu}
          menuRef={menuRef}
          canPaste={terminalId !== null}
          onCopy={() => void copy()}
          onPaste={() => void paste()}
        />
      )}
    </div>
  );
}
