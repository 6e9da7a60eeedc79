// The one place where the page talks to the host: own commands, plugin
// commands, host events and channels. Every other module goes through the
// functions exported here; each of the host's modules has its file beside this
// one.

export { hostErrorText, invokeCommand } from "./transport";
export * from "./events";
export * from "./env";
export * from "./config";
export * from "./launch";
export * from "./terminal";
export * from "./sessions";
export * from "./skills";
export * from "./plugins";
export * from "./http";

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
} from "./replies";
