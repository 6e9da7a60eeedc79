// The host's launchers: a terminal window in a folder, a desktop service.

import { readNothing } from "./replies";
import { call } from "./transport";

export const openTerminalInPath = (path: string, command: string, agent?: string | null) =>
  call("open_terminal_in_path", { path, command, agent: agent || null }, readNothing);

export const launchDesktopService = (name: string, path: string) =>
  call("launch_desktop_service", { name, path }, readNothing);
