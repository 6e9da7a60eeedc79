// The one place where the page talks to the host: own commands, plugin
// commands, host events and channels. Every other module goes through the
// functions exported here.

// ---------------------------------------------------------------------------
// Records the host sends back

export interface SoftwareStatus {
  name: string;
  installed: boolean;
  version: string | null;
  path: string | null;
}

export interface EnvironmentReport {
  git: SoftwareStatus;
  git_bash: SoftwareStatus;
  node: SoftwareStatus;
  npm: SoftwareStatus;
  pnpm: SoftwareStatus;
  python: SoftwareStatus;
  pip: SoftwareStatus;
  uv: SoftwareStatus;
  claude: SoftwareStatus;
  codex: SoftwareStatus;
  opencode: SoftwareStatus;
}

export interface CurrentMirrors {
  npm: string | null;
  pip: string | null;
  uv: string | null;
}

export interface AgentConfig {
  api_key: string | null;
  base_url: string | null;
  model: string | null;
}

export type AgentConfigs = Record<string, AgentConfig>;

export interface TerminalChunk {
  seq: number;
  data: string;
}

export interface TerminalBufferRead {
  chunks: TerminalChunk[];
  exited: boolean;
}

export interface SessionSummary {
  provider: string;
  session_id: string;
  project_path: string;
  project_name: string;
  title: string;
  jsonl_path: string;
  created_at: number | null;
  updated_at: number | null;
}

export interface SkillInstallResult {
  install_dir: string | null;
  install_dirs: string[];
  installed_files: string[];
}

export interface InstallProgress {
  taskId: string;
  label: string;
  stage: string;
  message: string;
}

// ---------------------------------------------------------------------------
// Transport

/** Turns whatever the bridge rejected with into the text a page shows. */
export function hostErrorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === "object" && "message" in reason) {
    const message = (reason as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  return String(reason);
}

/**
 * Sends one command to the host. Resolves with the reply's JSON value; rejects
 * with the host's error text as a plain string (never an Error object). The host
 * answers with the JSON text of the value, so object members keep their order.
 */
export async function invokeCommand<T = unknown>(
  cmd: string,
  payload: Record<string, unknown> = {},
): Promise<T> {
  const handler = window.webkit?.messageHandlers?.corvel;
  if (!handler) throw "Host bridge is not available";
  try {
    const reply = await handler.postMessage(JSON.stringify({ cmd, payload }));
    return JSON.parse(reply) as T;
  } catch (reason) {
    throw hostErrorText(reason);
  }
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
    reg.eventId = await invokeCommand<number>("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: handlerId,
    });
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

export const checkEnvironment = () => invokeCommand<EnvironmentReport>("check_environment");

export const installSoftware = (software: string) =>
  invokeCommand<string>("install_software", { software });

export const installAllSoftware = (force = false) =>
  invokeCommand<string[]>("install_all_software", { force });

export const upgradeAgentSoftware = (software: string) =>
  invokeCommand<string>("upgrade_agent_software", { software });

export const getCurrentMirrors = () => invokeCommand<CurrentMirrors>("get_current_mirrors");

export const setMirror = (tool: string, url: string) =>
  invokeCommand<null>("set_mirror", { tool, url });

export const getAgentConfigs = () => invokeCommand<AgentConfigs>("get_agent_configs");

export const applyAgentConfig = (agent: string, apiKey: string, model: string) =>
  invokeCommand<null>("apply_agent_config", { agent, apiKey, model });

export const clearAgentConfig = (agent: string) =>
  invokeCommand<null>("clear_agent_config", { agent });

export const openTerminalInPath = (path: string, command: string, agent?: string | null) =>
  invokeCommand<null>("open_terminal_in_path", { path, command, agent: agent || null });

export const launchDesktopService = (name: string, path: string) =>
  invokeCommand<null>("launch_desktop_service", { name, path });

export const spawnTerminal = (
  cwd: string,
  command: string,
  agent: string,
  cols: number,
  rows: number,
) => invokeCommand<number>("spawn_terminal", { cwd, command, agent, cols, rows });

export const writeTerminal = (id: number, data: string) =>
  invokeCommand<null>("write_terminal", { id, data });

export const resizeTerminal = (id: number, cols: number, rows: number) =>
  invokeCommand<null>("resize_terminal", { id, cols, rows });

export const readTerminalBuffer = (id: number, afterSeq = 0) =>
  invokeCommand<TerminalBufferRead>("read_terminal_buffer", { id, afterSeq });

export const killTerminal = (id: number) => invokeCommand<null>("kill_terminal", { id });

export const listSessionHistory = (provider: string) =>
  invokeCommand<SessionSummary[]>("list_session_history", { provider });

export const listPinnedSessionProjects = (provider: string) =>
  invokeCommand<string[]>("list_pinned_session_projects", { provider });

export const setSessionProjectPinned = (provider: string, projectPath: string, pinned: boolean) =>
  invokeCommand<string[]>("set_session_project_pinned", { provider, projectPath, pinned });

export const deleteSessionHistory = (provider: string, sessionId: string, jsonlPath: string) =>
  invokeCommand<null>("delete_session_history", { provider, sessionId, jsonlPath });

export const installSkillPackage = (
  projectPath: string,
  packageUrl: string,
  sha256?: string | null,
  installDirs?: string[] | null,
) =>
  invokeCommand<SkillInstallResult>("install_skill_package", {
    projectPath,
    packageUrl,
    sha256: sha256 || null,
    installDirs: installDirs ?? null,
  });

// ---------------------------------------------------------------------------
// Plugin commands

export const getAppVersion = () => invokeCommand<string>("plugin:app|version");

export const openExternal = (url: string) =>
  invokeCommand<null>("plugin:shell|open", { path: url });

export const restartApp = () => invokeCommand<null>("plugin:process|restart");

/** What the update feed says about the offered update. */
export interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown>;
}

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

function isUpdateMetadata(value: unknown): value is UpdateMetadata {
  if (!value || typeof value !== "object") return false;
  const v = value as Partial<UpdateMetadata>;
  return typeof v.rid === "number" && typeof v.version === "string";
}

/** Asks the update feed once: null when it offers nothing. */
export async function checkUpdate(): Promise<AppUpdate | null> {
  const reply = await invokeCommand<unknown>("plugin:updater|check");
  if (reply === null) return null;
  if (!isUpdateMetadata(reply)) throw "The update feed's reply cannot be read";
  const metadata: UpdateMetadata = {
    rid: reply.rid,
    currentVersion: String(reply.currentVersion ?? ""),
    version: reply.version,
    date: typeof reply.date === "string" ? reply.date : null,
    body: typeof reply.body === "string" ? reply.body : null,
    rawJson:
      reply.rawJson && typeof reply.rawJson === "object" && !Array.isArray(reply.rawJson)
        ? reply.rawJson
        : {},
  };
  let bytesRid: number | null = null;
  return {
    ...metadata,
    async download(onEvent) {
      const channel = openChannel((message) => onEvent?.(message as DownloadEvent));
      try {
        bytesRid = await invokeCommand<number>("plugin:updater|download", {
          rid: metadata.rid,
          onEvent: channel.id,
        });
      } finally {
        channel.close();
      }
    },
    async install() {
      if (bytesRid === null) throw "The update has not been downloaded";
      await invokeCommand<null>("plugin:updater|install", {
        updateRid: metadata.rid,
        bytesRid,
      });
    },
  };
}

/** Native folder dialog: the chosen folder, or null when cancelled. */
export const openFolderDialog = () =>
  invokeCommand<string | null>("plugin:dialog|open", {
    options: { directory: true, multiple: false },
  });

export const clipboardWriteText = (text: string) =>
  invokeCommand<null>("plugin:clipboard-manager|write_text", { text });

export const clipboardReadText = () => invokeCommand<string>("plugin:clipboard-manager|read_text");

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

interface FetchSendReply {
  status: number;
  statusText: string;
  url: string;
  headers: Array<[string, string]>;
  rid: number;
}

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

async function readBody(bodyRid: number): Promise<Uint8Array> {
  const parts: Uint8Array[] = [];
  let total = 0;
  try {
    for (;;) {
      const chunk = await invokeCommand<number[]>("plugin:http|fetch_read_body", { rid: bodyRid });
      if (!Array.isArray(chunk) || chunk.length === 0 || chunk[chunk.length - 1] === 1) break;
      const data = Uint8Array.from(chunk.slice(0, -1));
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
  const rid = await invokeCommand<number>("plugin:http|fetch", {
    clientConfig: {
      method: init.method ?? "GET",
      url,
      headers: Object.entries(init.headers ?? {}),
      data: encoded && encoded.length > 0 ? Array.from(encoded) : null,
    },
  });
  const reply = await invokeCommand<FetchSendReply>("plugin:http|fetch_send", { rid });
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
  const headers = reply.headers ?? [];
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
