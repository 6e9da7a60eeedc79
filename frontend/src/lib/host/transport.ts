// Sending one command to the host and reading its reply: every call of the
// bridge client goes through here.

import { errorText } from "../errors";
import { UNREADABLE, type Reader } from "./replies";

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
export async function call<T>(
  cmd: string,
  payload: Record<string, unknown>,
  read: Reader<T>,
  unreadable = `The reply to ${cmd} cannot be read`,
): Promise<T> {
  const value = read(await invokeCommand(cmd, payload));
  if (value === UNREADABLE) throw unreadable;
  return value;
}
