// Events and channels from the host, and the files dragged over and dropped on
// the window (which arrive as events).

import { readListenerId } from "./replies";
import { call, invokeCommand } from "./transport";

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
