// The host's terminals shown in the page: start, input, size, output, end.

import { readId, readNothing, readTerminalOutput } from "./replies";
import { call } from "./transport";

export const spawnTerminal = (
  cwd: string,
  command: string,
  agent: string,
  cols: number,
  rows: number,
) => call("spawn_terminal", { cwd, command, agent, cols, rows }, readId);

export const writeTerminal = (id: number, data: string) =>
  call("write_terminal", { id, data }, readNothing);

export const resizeTerminal = (id: number, cols: number, rows: number) =>
  call("resize_terminal", { id, cols, rows }, readNothing);

export const readTerminalBuffer = (id: number, afterSeq = 0) =>
  call("read_terminal_buffer", { id, afterSeq }, readTerminalOutput);

export const killTerminal = (id: number) => call("kill_terminal", { id }, readNothing);
