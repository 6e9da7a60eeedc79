// The records the host sends back, and one reader per reply shape. The bridge
// client (the other files of this folder) reads every reply once with these, so
// the rest of the front end receives typed values and never checks a reply again.

export interface SoftwareStatus {
  name: string;
  installed: boolean;
  version: string | null;
  path: string | null;
}

/** The tools of the environment report, in report order. */
export const SOFTWARE_KEYS = [
  "git",
  "git_bash",
  "node",
  "npm",
  "pnpm",
  "python",
  "pip",
  "uv",
  "claude",
  "codex",
  "opencode",
] as const;

export type SoftwareKey = (typeof SOFTWARE_KEYS)[number];

export type EnvironmentReport = Record<SoftwareKey, SoftwareStatus>;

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

/** What the update feed says about the offered update. */
export interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown>;
}

/** The answer of the http plugin's send: the response without its body. */
export interface FetchSendReply {
  status: number;
  statusText: string;
  url: string;
  headers: Array<[string, string]>;
  rid: number;
}

// ---------------------------------------------------------------------------
// Readers

/** What a reader returns for a reply that cannot stand for its record. */
export const UNREADABLE: unique symbol = Symbol("unreadable reply");

/**
 * Reads one reply. Fields the pages can do without fall back to empty values;
 * a reply that cannot be used at all is UNREADABLE, and the call fails.
 */
export type Reader<T> = (value: unknown) => T | typeof UNREADABLE;

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);
const textOrEmpty = (value: unknown): string => (typeof value === "string" ? value : "");

const isFiniteNumber = (value: unknown): value is number =>
  typeof value === "number" && Number.isFinite(value);

const numberOrNull = (value: unknown): number | null => (isFiniteNumber(value) ? value : null);

const isText = (value: unknown): value is string => typeof value === "string";

/** Entries that are not objects are left out; anything but a list counts as empty. */
function recordsOf<T>(value: unknown, read: (entry: Record<string, unknown>) => T): T[] {
  return Array.isArray(value) ? value.filter(isRecord).map(read) : [];
}

function textList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter(isText) : [];
}

function id(value: unknown): number | null {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0 ? value : null;
}

/** A reply nobody reads (the command answers null). */
export const readNothing: Reader<void> = () => undefined;

export const readText: Reader<string> = (value) => (isText(value) ? value : UNREADABLE);

/** Ids of host-held objects (terminals, requests, bodies, downloads). */
export const readId: Reader<number> = (value) => id(value) ?? UNREADABLE;

/** A list of texts; anything else counts as empty, and entries that are not text are left out. */
export const readTextList: Reader<string[]> = textList;

/** A folder path, or null when the dialog was cancelled. */
export const readOptionalText: Reader<string | null> = textOrNull;

/** A listener id; the host's unlisten takes it back as it was given, or null. */
export const readListenerId: Reader<number | null> = numberOrNull;

function readSoftwareStatus(key: SoftwareKey, value: unknown): SoftwareStatus {
  const entry = isRecord(value) ? value : {};
  return {
    name: isText(entry.name) ? entry.name : key,
    installed: entry.installed === true,
    version: textOrNull(entry.version),
    path: textOrNull(entry.path),
  };
}

/** A tool missing from the report counts as not installed. */
export const readEnvironmentReport: Reader<EnvironmentReport> = (value) => {
  if (!isRecord(value)) return UNREADABLE;
  const report = {} as EnvironmentReport;
  for (const key of SOFTWARE_KEYS) report[key] = readSoftwareStatus(key, value[key]);
  return report;
};

export const readCurrentMirrors: Reader<CurrentMirrors> = (value) => {
  const mirrors = isRecord(value) ? value : {};
  return {
    npm: textOrNull(mirrors.npm),
    pip: textOrNull(mirrors.pip),
    uv: textOrNull(mirrors.uv),
  };
};

/** Anything but an object reads as no agent configured; entries that are not objects are left out. */
export const readAgentConfigs: Reader<AgentConfigs> = (value) => {
  const configs: AgentConfigs = {};
  if (!isRecord(value)) return configs;
  for (const [agent, entry] of Object.entries(value)) {
    if (!isRecord(entry)) continue;
    configs[agent] = {
      api_key: textOrNull(entry.api_key),
      base_url: textOrNull(entry.base_url),
      model: textOrNull(entry.model),
    };
  }
  return configs;
};

/** Chunks without a number and a text are left out; a reply that is no object holds nothing. */
export const readTerminalOutput: Reader<TerminalBufferRead> = (value) => {
  const read = isRecord(value) ? value : {};
  return {
    chunks: recordsOf(read.chunks, ({ seq, data }) =>
      isFiniteNumber(seq) && isText(data) ? { seq, data } : null,
    ).filter((chunk) => chunk !== null),
    exited: read.exited === true,
  };
};

/** A reply that is no list counts as no sessions. */
export const readSessionSummaries: Reader<SessionSummary[]> = (value) =>
  recordsOf(value, (session) => ({
    provider: textOrEmpty(session.provider),
    session_id: textOrEmpty(session.session_id),
    project_path: textOrEmpty(session.project_path),
    project_name: textOrEmpty(session.project_name),
    title: textOrEmpty(session.title),
    jsonl_path: textOrEmpty(session.jsonl_path),
    created_at: numberOrNull(session.created_at),
    updated_at: numberOrNull(session.updated_at),
  }));

export const readSkillInstallResult: Reader<SkillInstallResult> = (value) => {
  if (!isRecord(value)) return UNREADABLE;
  return {
    install_dir: textOrNull(value.install_dir),
    install_dirs: textList(value.install_dirs),
    installed_files: textList(value.installed_files),
  };
};

/** null when the feed offers nothing; an offer needs its resource id and version. */
export const readUpdateCheck: Reader<UpdateMetadata | null> = (value) => {
  if (value === null) return null;
  if (!isRecord(value) || !isFiniteNumber(value.rid) || !isText(value.version)) {
    return UNREADABLE;
  }
  return {
    rid: value.rid,
    currentVersion: String(value.currentVersion ?? ""),
    version: value.version,
    date: textOrNull(value.date),
    body: textOrNull(value.body),
    rawJson: isRecord(value.rawJson) ? value.rawJson : {},
  };
};

export const readFetchSend: Reader<FetchSendReply> = (value) => {
  const rid = isRecord(value) ? id(value.rid) : null;
  if (!isRecord(value) || !isFiniteNumber(value.status) || rid === null) return UNREADABLE;
  const headers = Array.isArray(value.headers)
    ? value.headers.filter(
        (pair): pair is [string, string] =>
          Array.isArray(pair) && pair.length === 2 && isText(pair[0]) && isText(pair[1]),
      )
    : [];
  return {
    status: value.status,
    statusText: textOrEmpty(value.statusText),
    url: textOrEmpty(value.url),
    headers,
    rid,
  };
};

/**
 * One chunk of a response body: its data bytes, or null at the end of the body
 * (the end marker, an empty chunk or a reply that is no list of bytes).
 */
export const readBodyChunk: Reader<Uint8Array | null> = (value) => {
  if (!Array.isArray(value) || value.length === 0 || value[value.length - 1] === 1) return null;
  return Uint8Array.from(value.slice(0, -1));
};
