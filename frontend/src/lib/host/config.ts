// The host's configuration commands: package mirrors and the agents' settings.

import { readAgentConfigs, readCurrentMirrors, readNothing } from "./replies";
import { call } from "./transport";

export const getCurrentMirrors = () => call("get_current_mirrors", {}, readCurrentMirrors);

export const setMirror = (tool: string, url: string) =>
  call("set_mirror", { tool, url }, readNothing);

export const getAgentConfigs = () => call("get_agent_configs", {}, readAgentConfigs);

export const applyAgentConfig = (agent: string, apiKey: string, model: string) =>
  call("apply_agent_config", { agent, apiKey, model }, readNothing);

export const clearAgentConfig = (agent: string) =>
  call("clear_agent_config", { agent }, readNothing);
