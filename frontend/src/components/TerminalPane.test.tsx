import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { listenDragDrop, type TerminalBufferRead } from "../lib/host";
import { emitHostEvent, installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { TerminalPane } from "./TerminalPane";
import { TERMINAL_THEMES } from "./TerminalPaneHelpers";

// The widget needs a canvas and layout that jsdom lacks; the pane's own logic is
// tested against a stand-in at the module boundary.
const widgets = vi.hoisted(() => {
  class FakeTerminal {
    static all: FakeTerminal[] = [];
    options: Record<string, unknown>;
    cols = 80;
    rows = 24;
    output = "";
    selection = "";
    pasted: string[] = [];
    disposed = false;
    opened = false;
    focus = vi.fn();
    private dataHandlers: Array<(data: string) => void> = [];
    constructor(options: Record<string, unknown>) {
      this.options = { ...options };
      FakeTerminal.all.push(this);
    }
    loadAddon() {}
    open() {
      this.opened = true;
    }
    write(data: string) {
      if (this.disposed) throw new Error("write after dispose");
      this.output += data;
    }
    onData(handler: (data: string) => void) {
      this.dataHandlers.push(handler);
      return {
        dispose: () => (this.dataHandlers = this.dataHandlers.filter((h) => h !== handler)),
      };
    }
    type(data: string) {
      for (const handler of this.dataHandlers) handler(data);
    }
    getSelection() {
      return this.selection;
    }
    hasSelection() {
      return this.selection !== "";
    }
    paste(text: string) {
      this.pasted.push(text);
    }
    dispose() {
      this.disposed = true;
    }
  }
  return { FakeTerminal, fits: { count: 0 } };
});

vi.mock("@xterm/xterm", () => ({ Terminal: widgets.FakeTerminal }));
vi.mock("@xterm/addon-fit", () => ({
  FitAddon: class {
    fit() {
      widgets.fits.count += 1;
    }
  },
}));
vi.mock("@xterm/addon-web-links", () => ({ WebLinksAddon: class {} }));

type Deferred<T> = { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void };
function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

let listenerIds = 0;
/** The bridge with event subscriptions and a terminal buffer the test controls. */
function hostWith(
  read: (payload: Record<string, unknown>) => unknown = () => ({ chunks: [], exited: false }),
  extra: (cmd: string, payload: Record<string, unknown>) => unknown = () => null,
): FakeBridge {
  return installFakeBridge((cmd, payload) => {
    if (cmd === "plugin:event|listen") return ++listenerIds;
    if (cmd === "read_terminal_buffer") return read(payload);
    return extra(cmd, payload);
  });
}

const lastWidget = () => widgets.FakeTerminal.all[widgets.FakeTerminal.all.length - 1]!;
const eventsOf = (bridge: FakeBridge, cmd: string, prefix = "") =>
  bridge
    .callsOf(cmd)
    .map((c) => String(c.payload.event))
    .filter((event) => event.startsWith(prefix));
const listens = (bridge: FakeBridge, prefix = "") =>
  eventsOf(bridge, "plugin:event|listen", prefix);
const unlistens = (bridge: FakeBridge, prefix = "") =>
  eventsOf(bridge, "plugin:event|unlisten", prefix);

beforeEach(() => {
  widgets.FakeTerminal.all = [];
  widgets.fits.count = 0;
});

describe("output", () => {
  it("subscribes before it reads the buffer, and writes every chunk once and in order", async () => {
    const reply = deferred<TerminalBufferRead>();
    const bridge = hostWith(() => reply.promise);
    render(<TerminalPane terminalId={3} themeMode="dark" />);
    await waitFor(() => expect(bridge.callsOf("read_terminal_buffer")).toHaveLength(1));
    expect(listens(bridge, "terminal-")).toEqual(["terminal-output-3", "terminal-exit-3"]);
    const order = bridge.calls.map((c) => c.cmd);
    const exitListen = bridge.calls.findIndex((c) => c.payload.event === "terminal-exit-3");
    expect(order.indexOf("read_terminal_buffer")).toBeGreaterThan(exitListen);
    expect(bridge.callsOf("read_terminal_buffer")[0]!.payload).toEqual({ id: 3, afterSeq: 0 });

    // Live chunks overtake the catch-up reply; none of the buffered ones is lost.
    act(() => {
      emitHostEvent("terminal-output-3", { seq: 3, data: "c" });
      emitHostEvent("terminal-output-3", { seq: 4, data: "d" });
    });
    await act(async () => {
      reply.resolve({
        chunks: [
          { seq: 1, data: "a" },
          { seq: 2, data: "b" },
          { seq: 3, data: "c" },
        ],
        exited: false,
      });
    });
    await waitFor(() => expect(lastWidget().output).toBe("abcd"));

    act(() => {
      emitHostEvent("terminal-output-3", { seq: 4, data: "D" });
      emitHostEvent("terminal-output-3", { seq: 2, data: "B" });
      emitHostEvent("terminal-output-3", { seq: 5, data: "e" });
      emitHostEvent("terminal-output-9", { seq: 6, data: "other terminal" });
    });
    expect(lastWidget().output).toBe("abcde");
  });

  it("replays the buffer in a pane created anew and stops listening when destroyed", async () => {
    const buffered = {
      chunks: [
        { seq: 1, data: "$ " },
        { seq: 2, data: "ls\r\n" },
      ],
      exited: false,
    };
    const bridge = hostWith(() => buffered);
    const first = render(<TerminalPane terminalId={5} themeMode="dark" />);
    await waitFor(() => expect(lastWidget().output).toBe("$ ls\r\n"));
    const old = lastWidget();
    first.unmount();
    expect(old.disposed).toBe(true);
    await waitFor(() => expect(unlistens(bridge, "terminal-")).toHaveLength(2));
    act(() => emitHostEvent("terminal-output-5", { seq: 3, data: "late" }));
    expect(old.output).toBe("$ ls\r\n");

    render(<TerminalPane terminalId={5} themeMode="dark" />);
    await waitFor(() => expect(lastWidget()).not.toBe(old));
    await waitFor(() => expect(lastWidget().output).toBe("$ ls\r\n"));
    expect(bridge.callsOf("read_terminal_buffer").map((c) => c.payload.afterSeq)).toEqual([0, 0]);
    act(() => emitHostEvent("terminal-output-5", { seq: 3, data: "x" }));
    expect(lastWidget().output).toBe("$ ls\r\nx");
  });

  it("undoes subscriptions that complete after the pane is gone", async () => {
    const listen = deferred<number>();
    const bridge = installFakeBridge((cmd, payload) => {
      if (cmd === "plugin:event|listen") {
        return payload.event === "terminal-output-8" ? listen.promise : ++listenerIds;
      }
      return { chunks: [], exited: false };
    });
    const view = render(<TerminalPane terminalId={8} themeMode="dark" />);
    await waitFor(() => expect(listens(bridge, "terminal-")).toHaveLength(1));
    view.unmount();
    await act(async () => listen.resolve(41));
    await waitFor(() => expect(unlistens(bridge, "terminal-")).toEqual(["terminal-output-8"]));
    expect(listens(bridge, "terminal-")).toHaveLength(1);
    expect(bridge.callsOf("read_terminal_buffer")).toHaveLength(0);
  });

  it.each([
    { name: "an exit event", exitedInReply: false, emitExit: true },
    { name: "`exited` in the catch-up reply", exitedInReply: true, emitExit: false },
  ])("reports the end of the terminal on $name", async ({ exitedInReply, emitExit }) => {
    const bridge = hostWith(() => ({ chunks: [{ seq: 1, data: "bye" }], exited: exitedInReply }));
    const onExit = vi.fn();
    render(<TerminalPane terminalId={2} themeMode="dark" onExit={onExit} />);
    await waitFor(() => expect(bridge.callsOf("read_terminal_buffer")).toHaveLength(1));
    await waitFor(() => expect(lastWidget().output).toBe("bye"));
    if (emitExit) act(() => emitHostEvent("terminal-exit-2", null));
    await waitFor(() => expect(onExit).toHaveBeenCalledTimes(1));
  });

  it("still follows live output when the catch-up read fails", async () => {
    hostWith(() => {
      throw new Error("Terminal 4 does not exist");
    });
    render(<TerminalPane terminalId={4} themeMode="dark" />);
    await waitFor(() => expect(widgets.FakeTerminal.all).toHaveLength(1));
    await act(async () => new Promise((r) => setTimeout(r, 10)));
    act(() => emitHostEvent("terminal-output-4", { seq: 9, data: "live" }));
    expect(lastWidget().output).toBe("live");
  });
});

describe("widget", () => {
  it("is created with the pane's settings and changes colours without being re-created", async () => {
    hostWith();
    const view = render(<TerminalPane terminalId={1} themeMode="dark" />);
    const widget = lastWidget();
    expect(widget.options).toMatchObject({
      cursorBlink: true,
      fontSize: 14,
      fontFamily: 'Menlo, Monaco, "Courier New", monospace',
      allowTransparency: false,
      convertEol: true,
      scrollback: 10000,
      theme: TERMINAL_THEMES.dark.palette,
    });
    expect(widget.opened).toBe(true);
    view.rerender(<TerminalPane terminalId={1} themeMode="light" />);
    expect(widgets.FakeTerminal.all).toHaveLength(1);
    expect(widget.options.theme).toEqual(TERMINAL_THEMES.light.palette);
  });

  it("creates no widget without a terminal id", () => {
    const bridge = hostWith();
    render(<TerminalPane terminalId={null} themeMode="dark" />);
    expect(widgets.FakeTerminal.all).toHaveLength(0);
    expect(bridge.calls).toHaveLength(0);
  });

  it("sends typed input in bounded chunks and ignores failures", async () => {
    const bridge = hostWith(undefined, (cmd) => {
      if (cmd === "write_terminal") throw new Error("Terminal 6 does not exist");
      return null;
    });
    render(<TerminalPane terminalId={6} themeMode="dark" />);
    act(() => lastWidget().type("a".repeat(5000)));
    await waitFor(() => expect(bridge.callsOf("write_terminal")).toHaveLength(1));
    expect(bridge.callsOf("write_terminal")[0]!.payload).toEqual({ id: 6, data: "a".repeat(4096) });
    act(() => lastWidget().type("ls\r"));
    await waitFor(() => expect(bridge.callsOf("write_terminal")).toHaveLength(2));
  });
});

describe("size", () => {
  let observers: Array<() => void> = [];
  beforeEach(() => {
    observers = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(callback: () => void) {
          observers.push(callback);
        }
        observe() {}
        disconnect() {}
      },
    );
  });
  afterEach(() => vi.unstubAllGlobals());

  const resizes = (bridge: FakeBridge) => bridge.callsOf("resize_terminal").map((c) => c.payload);
  const settle = () => act(async () => new Promise((r) => setTimeout(r, 120)));

  it("reports the fitted size on activation and once per burst of size changes", async () => {
    const bridge = hostWith();
    render(<TerminalPane terminalId={3} themeMode="dark" />);
    await waitFor(() => expect(resizes(bridge)).toEqual([{ id: 3, cols: 80, rows: 24 }]));
    lastWidget().cols = 120;
    lastWidget().rows = 40;
    act(() => {
      for (let i = 0; i < 5; i++) observers[0]!();
    });
    await settle();
    expect(resizes(bridge)).toEqual([
      { id: 3, cols: 80, rows: 24 },
      { id: 3, cols: 120, rows: 40 },
    ]);
  });

  it("lets only the visible pane report, and reports again when it is shown", async () => {
    const bridge = hostWith();
    const view = render(<TerminalPane terminalId={3} themeMode="dark" isActive={false} />);
    act(() => observers[0]!());
    await settle();
    expect(resizes(bridge)).toEqual([]);
    view.rerender(<TerminalPane terminalId={3} themeMode="dark" isActive />);
    await waitFor(() => expect(resizes(bridge)).toHaveLength(1));
    // Hidden again before the timer fires: nothing.
    view.rerender(<TerminalPane terminalId={3} themeMode="dark" isActive={false} />);
    view.rerender(<TerminalPane terminalId={3} themeMode="dark" isActive />);
    view.rerender(<TerminalPane terminalId={3} themeMode="dark" isActive={false} />);
    await settle();
    expect(resizes(bridge)).toHaveLength(1);
  });
});

describe("file drops", () => {
  const DROP = "corvel://drag-drop";

  it("write the quoted paths to the active pane's terminal", async () => {
    const bridge = hostWith();
    render(<TerminalPane terminalId={3} themeMode="dark" />);
    await waitFor(() => expect(listens(bridge)).toContain(DROP));
    act(() => {
      emitHostEvent("corvel://drag-enter", { paths: [], position: { x: 1, y: 1 } });
      emitHostEvent("corvel://drag-over", { position: { x: 2, y: 2 } });
      emitHostEvent("corvel://drag-leave", null);
      emitHostEvent(DROP, { paths: [], position: { x: 2, y: 2 } });
    });
    act(() =>
      emitHostEvent(DROP, { paths: ["C:\\a b\\x.txt", "D:\\y"], position: { x: 0, y: 0 } }),
    );
    await waitFor(() => expect(bridge.callsOf("write_terminal")).toHaveLength(1));
    expect(bridge.callsOf("write_terminal")[0]!.payload).toEqual({
      id: 3,
      data: '"C:\\a b\\x.txt" "D:\\y" ',
    });
    await waitFor(() => expect(lastWidget().focus).toHaveBeenCalled());
  });

  it("are not taken by a hidden pane, and the listener goes when the pane is hidden", async () => {
    const bridge = hostWith();
    const view = render(<TerminalPane terminalId={3} themeMode="dark" isActive={false} />);
    await waitFor(() => expect(bridge.callsOf("read_terminal_buffer")).toHaveLength(1));
    expect(listens(bridge)).not.toContain(DROP);

    view.rerender(<TerminalPane terminalId={3} themeMode="dark" isActive />);
    await waitFor(() => expect(listens(bridge)).toContain("corvel://drag-leave"));
    view.rerender(<TerminalPane terminalId={3} themeMode="dark" isActive={false} />);
    await waitFor(() => expect(unlistens(bridge)).toContain(DROP));
    act(() => emitHostEvent(DROP, { paths: ["/tmp/x"], position: { x: 0, y: 0 } }));
    await act(async () => new Promise((r) => setTimeout(r, 10)));
    expect(bridge.callsOf("write_terminal")).toHaveLength(0);
  });
});

describe("listenDragDrop", () => {
  it("passes the payloads on by kind and undoes every subscription with one call", async () => {
    const bridge = hostWith();
    const seen: unknown[] = [];
    const undo = await listenDragDrop((event) => seen.push(event));
    emitHostEvent("corvel://drag-enter", { paths: [], position: { x: 1, y: 2 } });
    emitHostEvent("corvel://drag-drop", { paths: ["/a", 5, "/b"], position: { x: 3, y: 4 } });
    emitHostEvent("corvel://drag-leave", null);
    expect(seen).toEqual([
      { type: "enter", paths: [], position: { x: 1, y: 2 } },
      { type: "drop", paths: ["/a", "/b"], position: { x: 3, y: 4 } },
      { type: "leave" },
    ]);
    await undo();
    expect(unlistens(bridge)).toHaveLength(4);
    emitHostEvent("corvel://drag-drop", { paths: ["/c"], position: { x: 0, y: 0 } });
    expect(seen).toHaveLength(3);
  });

  it("undoes the subscriptions already made when one fails", async () => {
    const bridge = installFakeBridge((cmd, payload) => {
      if (cmd === "plugin:event|listen" && payload.event === "corvel://drag-drop") {
        throw new Error("listen refused");
      }
      return cmd === "plugin:event|listen" ? ++listenerIds : null;
    });
    await expect(listenDragDrop(() => {})).rejects.toBe("listen refused");
    expect(unlistens(bridge)).toEqual(["corvel://drag-enter", "corvel://drag-over"]);
  });
});

describe("context menu", () => {
  function openMenuAt(x: number, y: number) {
    const pane = screen.getByTestId("terminal-pane");
    pane.getBoundingClientRect = () =>
      ({ left: 100, top: 50, width: 600, height: 400, right: 700, bottom: 450 }) as DOMRect;
    fireEvent.contextMenu(pane, { clientX: x, clientY: y });
  }

  it("opens inside the pane near its lower right corner, with copy off without a selection", () => {
    hostWith();
    render(<TerminalPane terminalId={3} themeMode="dark" />);
    openMenuAt(695, 445);
    const menu = screen.getByRole("menu");
    expect(menu.style.left).toBe("488px");
    expect(menu.style.top).toBe("312px");
    expect(screen.getByRole("menuitem", { name: "复制" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("menuitem", { name: "粘贴" })).toHaveProperty("disabled", false);
    expect(lastWidget().focus).toHaveBeenCalled();
  });

  it("copies the selection through the clipboard plugin and closes", async () => {
    const bridge = hostWith();
    render(<TerminalPane terminalId={3} themeMode="dark" />);
    lastWidget().selection = "hello";
    openMenuAt(200, 100);
    fireEvent.click(screen.getByRole("menuitem", { name: "复制" }));
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
    expect(bridge.callsOf("plugin:clipboard-manager|write_text")[0]!.payload).toEqual({
      text: "hello",
    });
  });

  it("pastes the clipboard text through the widget's paste, and stays open when reading fails", async () => {
    let clip: () => unknown = () => "line1\r\nline2";
    const bridge = hostWith(undefined, (cmd) =>
      cmd === "plugin:clipboard-manager|read_text" ? clip() : null,
    );
    render(<TerminalPane terminalId={3} themeMode="dark" />);
    openMenuAt(200, 100);
    fireEvent.click(screen.getByRole("menuitem", { name: "粘贴" }));
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
    expect(lastWidget().pasted).toEqual(["line1\r\nline2"]);

    clip = () => {
      throw new Error("no window to read the clipboard from");
    };
    openMenuAt(200, 100);
    fireEvent.click(screen.getByRole("menuitem", { name: "粘贴" }));
    await waitFor(() =>
      expect(bridge.callsOf("plugin:clipboard-manager|read_text")).toHaveLength(2),
    );
    await act(async () => new Promise((r) => setTimeout(r, 10)));
    expect(screen.queryByRole("menu")).not.toBeNull();
    expect(lastWidget().pasted).toHaveLength(1);
  });

  it("takes the focus to its first usable entry; arrows move, Escape gives the widget the focus back", () => {
    hostWith();
    render(<TerminalPane terminalId={3} themeMode="dark" />);
    openMenuAt(200, 100);
    const item = (name: string) => screen.getByRole("menuitem", { name });
    expect(document.activeElement).toBe(item("粘贴"));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });

    lastWidget().selection = "hello";
    openMenuAt(200, 100);
    expect(document.activeElement).toBe(item("复制"));
    for (const [key, name] of [
      ["ArrowDown", "粘贴"],
      ["ArrowDown", "复制"],
      ["ArrowUp", "粘贴"],
      ["Home", "复制"],
      ["End", "粘贴"],
    ] as const) {
      fireEvent.keyDown(document.activeElement!, { key });
      expect([key, document.activeElement]).toEqual([key, item(name)]);
    }
    const focusesBefore = lastWidget().focus.mock.calls.length;
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(lastWidget().focus.mock.calls.length).toBe(focusesBefore + 1);
  });

  it.each([
    { name: "Escape", close: () => fireEvent.keyDown(document, { key: "Escape" }) },
    { name: "a press outside", close: () => fireEvent.pointerDown(document.body) },
  ])("closes on $name", ({ close }) => {
    hostWith();
    render(<TerminalPane terminalId={3} themeMode="dark" />);
    openMenuAt(200, 100);
    expect(screen.queryByRole("menu")).not.toBeNull();
    act(close);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
