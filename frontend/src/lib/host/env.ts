// The host's environment commands: the tools' report and their installs.

import { readEnvironmentReport, readNothing, readTextList } from "./replies";
import { call } from "./transport";

export const checkEnvironment = () => call("check_environment", {}, readEnvironmentReport);

export const installSoftware = (software: string) =>
  call("install_software", { software }, readNothing);

export const installAllSoftware = (force = false) =>
  call("install_all_software", { force }, readTextList);

export const upgradeAgentSoftware = (software: string) =>
  call("upgrade_agent_software", { software }, readNothing);
