// The one place where the page talks to the host: own commands, plugin
// commands, host events and channels. Every other module goes through the
// functions exported here.

import { errorText } from "./errors";
import {
  readAgentConfigs,
  readBodyChunk,
  readCurrentMirrors,
  readEnvironmentReport,
  readFetchSend,
  readId,
  readListenerId,
  readNothing,
  readOptionalText,
  readSessionSummaries,
  readSkillInstallResult,
  readTerminalOutput,
  readText,
  readTextList,
  readUpdateCheck,
  UNREADABLE,
  type Reader,
  type UpdateMetadata,
} from "./hostReplies";

export type {
  AgentConfig,
  AgentConfigs,
  CurrentMirrors,
  EnvironmentReport,
  InstallProgress,
  SessionSummary,
  SkillInstallResult,
  SoftwareStatus,
  TerminalBufferRead,
  TerminalChunk,
  UpdateMetadata,
} from "./hostReplies";

// ---------------------------------------------------------------------------
// Transport

/** Turns whatever the bridge rejected with into the text a page shows. */
export const hostErrorText = errorText;

/**
 * Sends one command to the host. Resolves with the reply's JSON value; rejects
 * with the host's error text as a plain string (never an Error object). The host
 * answers with the JSON text of the value, so object members keep their order.
 */
export async function invokeCommand(
  cmd: string,
  payload: Record<string, unknown> = {},
): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.corvel;
  if (!handler) throw "Host bridge is not available";
  try {
    const reply = await handler.postMessage(JSON.stringify({ cmd, payload }));
    return JSON.parse(reply) as unknown;
  } catch (reason) {
    throw hostErrorText(reason);
  }
}

/**
 * Sends one command and reads its reply once, into the typed value the caller
 * gets. A reply the reader cannot use rejects with `unreadable` (plain text,
 * like every other failure of a call).
 */
async function call<T>(
  cmd: string,
  payload: Record<string, unknown>,
  read: Reader<T>,
  unreadable = `The reply to ${cmd} cannot be read`,
): Promise<T> {
  const value = read(await invokeCommand(cmd, payload));
  if (value === UNREADABLE) throw unreadable;
  return value;
}

// ---------------------------------------------------------------------------
// Events and channels from the host

export interface HostEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: HostEvent<T>) => void;
export type UnlistenFn = () => Promise<void>;

interface Registration {
  event: string;
  handler: EventHandler<never>;
  eventId: number | null;
}

const registrations = new Map<number, Registration>();
let nextHandlerId = 1;

function dispatchEvent(name: string, payload: unknown): void {
  for (const [handlerId, reg] of [...registrations]) {
    if (reg.event !== name || !registrations.has(handlerId)) continue;
    try {
      (reg.handler as EventHandler)({ event: name, id: reg.eventId ?? handlerId, payload });
    } catch (err) {
      console.error(`handler of ${name} failed`, err);
    }
  }
}

type ChannelHandler = (message: unknown) => void;
const channels = new Map<number, ChannelHandler>();
let nextChannelId = 1;

/** A host channel: the host sends messages to `id` until the channel is closed. */
export function openChannel(onMessage: ChannelHandler): { id: number; close: () => void } {
  const id = nextChannelId++;
  channels.set(id, onMessage);
  return { id, close: () => void channels.delete(id) };
}

function dispatchChannel(id: number, message: unknown): void {
  channels.get(id)?.(message);
}

window.__corvel_event = dispatchEvent;
window.__corvel_channel = dispatchChannel;

/**
 * Subscribes to a host event for any target. Resolves to the unsubscribe
 * function, which removes the handler locally at once and then asks the host
 * to drop the listener (a failure of that last step is ignored: nothing
 * reaches the handler any more either way).
 */
export async function listenEvent<T = unknown>(
  event: string,
  handler: EventHandler<T>,
): Promise<UnlistenFn> {
  const handlerId = nextHandlerId++;
  const reg: Registration = { event, handler, eventId: null };
  registrations.set(handlerId, reg);
  try {
    reg.eventId = await call(
      "plugin:event|listen",
      { event, target: { kind: "Any" }, handler: handlerId },
      readListenerId,
    );
  } catch (err) {
    registrations.delete(handlerId);
    throw err;
  }
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    registrations.delete(handlerId);
    try {
      await invokeCommand("plugin:event|unlisten", { event, eventId: reg.eventId });
    } catch {
      // The local handler is already gone.
    }
  };
}

// ---------------------------------------------------------------------------
// Files dragged over and dropped on the window

export interface DragPosition {
  x: number;
  y: number;
}

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: DragPosition }
  | { type: "over"; position: DragPosition }
  | { type: "drop"; paths: string[]; position: DragPosition }
  | { type: "leave" };

const DRAG_EVENTS = [
  ["corvel://drag-enter", "enter"],
  ["corvel://drag-over", "over"],
  ["corvel://drag-drop", "drop"],
  ["corvel://drag-leave", "leave"],
] as const;

interface DragPayload {
  paths?: unknown;
  position?: Partial<DragPosition> | null;
}

function toDragDropEvent(type: DragDropEvent["type"], payload: unknown): DragDropEvent {
  const raw = (payload && typeof payload === "object" ? payload : {}) as DragPayload;
  const paths = Array.isArray(raw.paths)
    ? raw.paths.filter((p): p is string => typeof p === "string")
    : [];
  const position = { x: Number(raw.position?.x ?? 0), y: Number(raw.position?.y ?? 0) };
  if (type === "leave") return { type };
  if (type === "over") return { type, position };
  return { type, paths, position };
}

/**
 * Subscribes to the drag-and-drop events of the window (enter, over, drop with
 * the dropped paths, leave). Resolves to one function that undoes all four
 * subscriptions; when one subscription fails, those already made are undone and
 * the failure is passed on.
 */
export async function listenDragDrop(handler: (event: DragDropEvent) => void): Promise<UnlistenFn> {
  const undo: UnlistenFn[] = [];
  const unlistenAll = async () => {
    await Promise.all(undo.splice(0).map((fn) => fn()));
  };
  try {
    for (const [name, type] of DRAG_EVENTS) {
      undo.push(await listenEvent(name, ({ payload }) => handler(toDragDropEvent(type, payload))));
    }
  } catch (err) {
    await unlistenAll();
    throw err;
  }
  return unlistenAll;
}

// ---------------------------------------------------------------------------
// Own commands

export const checkEnvironment = () => call("check_environment", {}, readEnvironmentReport);

export const installSoftware = (software: string) =>
  call("install_software", { software }, readNothing);

export const installAllSoftware = (force = false) =>
  call("install_all_software", { force }, readTextList);

export const upgradeAgentSoftware = (software: string) =>
  call("upgrade_agent_software", { software }, readNothing);

export const getCurrentMirrors = () => call("get_current_mirrors", {}, readCurrentMirrors);

export const setMirror = (tool: string, url: string) =>
  call("set_mirror", { tool, url }, readNothing);

export const getAgentConfigs = () => call("get_agent_configs", {}, readAgentConfigs);

export const applyAgentConfig = (agent: string, apiKey: string, model: string) =>
  call("apply_agent_config", { agent, apiKey, model }, readNothing);

export const clearAgentConfig = (agent: string) =>
  call("clear_agent_config", { agent }, readNothing);

export const openTerminalInPath = (path: string, command: string, agent?: string | null) =>
  call("open_terminal_in_path", { path, command, agent: agent || null }, readNothing);

export const launchDesktopService = (name: string, path: string) =>
  call("launch_desktop_service", { name, path }, readNothing);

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

export const listSessionHistory = (provider: string) =>
  call("list_session_history", { provider }, readSessionSummaries);

export const listPinnedSessionProjects = (provider: string) =>
  call("list_pinned_session_projects", { provider }, readTextList);

export const setSessionProjectPinned = (provider: string, projectPath: string, pinned: boolean) =>
  call("set_session_project_pinned", { provider, projectPath, pinned }, readTextList);

export const deleteSessionHistory = (provider: string, sessionId: string, jsonlPath: string) =>
  call("delete_session_history", { provider, sessionId, jsonlPath }, readNothing);

export const installSkillPackage = (
  projectPath: string,
  packageUrl: string,
  sha256?: string | null,
  installDirs?: string[] | null,
) =>
  call(
    "install_skill_package",
    { projectPath, packageUrl, sha256: sha256 || null, installDirs: installDirs ?? null },
    readSkillInstallResult,
  );

// ---------------------------------------------------------------------------
// Plugin commands

export const getAppVersion = () => call("plugin:app|version", {}, readText);

export const openExternal = (url: string) => call("plugin:shell|open", { path: url }, readNothing);

export const restartApp = () => call("plugin:process|restart", {}, readNothing);

/** Progress of an update download, as the host reports it on the download's channel. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/**
 * An offered update. The host holds it (and later its downloaded bytes) for
 * this run only; `install` needs a finished `download` of the same object.
 */
export interface AppUpdate extends UpdateMetadata {
  download(onEvent?: (event: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
}

/** Asks the update feed once: null when it offers nothing. */
export async function checkUpdate(): Promise<AppUpdate | null> {
  const metadata = await call(
    "plugin:updater|check",
    {},
    readUpdateCheck,
    "The update feed's reply cannot be read",
  );
  if (metadata === null) return null;
  let bytesRid: number | null = null;
  return {
    ...metadata,
    async download(onEvent) {
      const channel = openChannel((message) => onEvent?.(message as DownloadEvent));
      try {
        bytesRid = await call(
          "plugin:updater|download",
          { rid: metadata.rid, onEvent: channel.id },
          readId,
        );
      } finally {
        channel.close();
      }
    },
    async install() {
      if (bytesRid === null) throw "The update has not been downloaded";
      await call("plugin:updater|install", { updateRid: metadata.rid, bytesRid }, readNothing);
    },
  };
}

/** Native folder dialog: the chosen folder, or null when cancelled. */
export const openFolderDialog = () =>
  call("plugin:dialog|open", { options: { directory: true, multiple: false } }, readOptionalText);

export const clipboardWriteText = (text: string) =>
  call("plugin:clipboard-manager|write_text", { text }, readNothing);

export const clipboardReadText = () => call("plugin:clipboard-manager|read_text", {}, readText);

// ---------------------------------------------------------------------------
// HTTP through the host

export interface PluginFetchInit {
  method?: string;
  headers?: Record<string, string>;
  body?: string | null;
}

export interface PluginResponse {
  status: number;
  statusText: string;
  ok: boolean;
  url: string;
  headers: Array<[string, string]>;
  header(name: string): string | null;
  bytes(): Promise<Uint8Array>;
  text(): Promise<string>;
}

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

async function readBody(bodyRid: number): Promise<Uint8Array> {
  const parts: Uint8Array[] = [];
  let total = 0;
  try {
    for (;;) {
      const data = await call("plugin:http|fetch_read_body", { rid: bodyRid }, readBodyChunk);
      if (data === null) break;
      parts.push(data);
      total += data.length;
    }
  } catch (err) {
    await invokeCommand("plugin:http|fetch_cancel_body", { rid: bodyRid }).catch(() => {});
    throw err;
  }
  const out = new Uint8Array(total);
  let offset = 0;
  for (const part of parts) {
    out.set(part, offset);
    offset += part.length;
  }
  return out;
}

/**
 * Makes an HTTP request from the host on the page's behalf. Transport failures
 * reject with the host's plain error text.
 */
export async function pluginFetch(
  url: string,
  init: PluginFetchInit = {},
): Promise<PluginResponse> {
  const encoded = init.body ? new TextEncoder().encode(init.body) : null;
  const rid = await call(
    "plugin:http|fetch",
    {
      clientConfig: {
        method: init.method ?? "GET",
        url,
        headers: Object.entries(init.headers ?? {}),
        data: encoded && encoded.length > 0 ? Array.from(encoded) : null,
      },
    },
    readId,
  );
  const reply = await call("plugin:http|fetch_send", { rid }, readFetchSend);
  const hasBody = !NULL_BODY_STATUSES.has(reply.status);
  // The host holds a body for every response until it is read to its end; one
  // that is never read is released here, or it would stay in the host for good.
  if (!hasBody) {
    void invokeCommand("plugin:http|fetch_cancel_body", { rid: reply.rid }).catch(() => {});
  }
  let body: Promise<Uint8Array> | null = null;
  const bytes = () => {
    body ??= hasBody ? readBody(reply.rid) : Promise.resolve(new Uint8Array());
    return body;
  };
  const { headers } = reply;
  return {
    status: reply.status,
    statusText: reply.statusText,
    ok: reply.status >= 200 && reply.status <= 299,
    url: reply.url,
    headers,
    header(name: string) {
      const lower = name.toLowerCase();
      const found = headers.find(([key]) => key.toLowerCase() === lower);
      return found ? found[1] : null;
    },
    bytes,
    text: async () => new TextDecoder().decode(await bytes()),
  };
}
