// The host's session history: the agents' past sessions and the pinned projects.

import { readNothing, readSessionSummaries, readTextList } from "./replies";
import { call } from "./transport";

export const listSessionHistory = (provider: string) =>
  call("list_session_history", { provider }, readSessionSummaries);

export const listPinnedSessionProjects = (provider: string) =>
  call("list_pinned_session_projects", { provider }, readTextList);

export const setSessionProjectPinned = (provider: string, projectPath: string, pinned: boolean) =>
  call("set_session_project_pinned", { provider, projectPath, pinned }, readTextList);

export const deleteSessionHistory = (provider: string, sessionId: string, jsonlPath: string) =>
  call("delete_session_history", { provider, sessionId, jsonlPath }, readNothing);
