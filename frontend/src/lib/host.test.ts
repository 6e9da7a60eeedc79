import { describe, expect, it, vi } from "vitest";
import { makeReport, REPORT_KEYS } from "../test/envReport";
import { emitHostEvent, installFakeBridge } from "../test/fakeBridge";
import * as host from "./host";

describe("own command wrappers", () => {
  const cases: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
    ["checkEnvironment", () => host.checkEnvironment(), "check_environment", {}],
    [
      "installSoftware",
      () => host.installSoftware("node"),
      "install_software",
      { software: "node" },
    ],
    [
      "installAllSoftware default",
      () => host.installAllSoftware(),
      "install_all_software",
      { force: false },
    ],
    [
      "installAllSoftware forced",
      () => host.installAllSoftware(true),
      "install_all_software",
      { force: true },
    ],
    [
      "upgradeAgentSoftware",
      () => host.upgradeAgentSoftware("codex"),
      "upgrade_agent_software",
      { software: "codex" },
    ],
    ["getCurrentMirrors", () => host.getCurrentMirrors(), "get_current_mirrors", {}],
    [
      "setMirror",
      () => host.setMirror("pip", "https://m/simple"),
      "set_mirror",
      { tool: "pip", url: "https://m/simple" },
    ],
    ["getAgentConfigs", () => host.getAgentConfigs(), "get_agent_configs", {}],
    [
      "applyAgentConfig",
      () => host.applyAgentConfig("claude", "sk-1", "claude-opus-4-7"),
      "apply_agent_config",
      { agent: "claude", apiKey: "sk-1", model: "claude-opus-4-7" },
    ],
    [
      "clearAgentConfig",
      () => host.clearAgentConfig("codex"),
      "clear_agent_config",
      { agent: "codex" },
    ],
    [
      "openTerminalInPath with agent",
      () => host.openTerminalInPath("/p", "claude", "claude"),
      "open_terminal_in_path",
      { path: "/p", command: "claude", agent: "claude" },
    ],
    [
      "openTerminalInPath with empty agent",
      () => host.openTerminalInPath("/p", "ls", ""),
      "open_terminal_in_path",
      { path: "/p", command: "ls", agent: null },
    ],
    [
      "openTerminalInPath without agent",
      () => host.openTerminalInPath("/p", "ls"),
      "open_terminal_in_path",
      { path: "/p", command: "ls", agent: null },
    ],
    [
      "launchDesktopService",
      () => host.launchDesktopService("claudecodeui", "/opt/ui"),
      "launch_desktop_service",
      { name: "claudecodeui", path: "/opt/ui" },
    ],
    [
      "spawnTerminal",
      () => host.spawnTerminal("/p", "codex", "codex", 80, 24),
      "spawn_terminal",
      { cwd: "/p", command: "codex", agent: "codex", cols: 80, rows: 24 },
    ],
    [
      "writeTerminal",
      () => host.writeTerminal(3, "ls\r"),
      "write_terminal",
      { id: 3, data: "ls\r" },
    ],
    [
      "resizeTerminal",
      () => host.resizeTerminal(3, 120, 40),
      "resize_terminal",
      { id: 3, cols: 120, rows: 40 },
    ],
    [
      "readTerminalBuffer default",
      () => host.readTerminalBuffer(3),
      "read_terminal_buffer",
      { id: 3, afterSeq: 0 },
    ],
    [
      "readTerminalBuffer after",
      () => host.readTerminalBuffer(3, 17),
      "read_terminal_buffer",
      { id: 3, afterSeq: 17 },
    ],
    ["killTerminal", () => host.killTerminal(3), "kill_terminal", { id: 3 }],
    [
      "listSessionHistory",
      () => host.listSessionHistory("claude"),
      "list_session_history",
      { provider: "claude" },
    ],
    [
      "listPinnedSessionProjects",
      () => host.listPinnedSessionProjects("codex"),
      "list_pinned_session_projects",
      { provider: "codex" },
    ],
    [
      "setSessionProjectPinned",
      () => host.setSessionProjectPinned("codex", "/p", false),
      "set_session_project_pinned",
      { provider: "codex", projectPath: "/p", pinned: false },
    ],
    [
      "deleteSessionHistory",
      () => host.deleteSessionHistory("claude", "s-1", "/h/s-1.jsonl"),
      "delete_session_history",
      { provider: "claude", sessionId: "s-1", jsonlPath: "/h/s-1.jsonl" },
    ],
    [
      "installSkillPackage with digest and dirs",
      () => host.installSkillPackage("/p", "https://s/a.zip", "ABC", [".claude/skills"]),
      "install_skill_package",
      {
        projectPath: "/p",
        packageUrl: "https://s/a.zip",
        sha256: "ABC",
        installDirs: [".claude/skills"],
      },
    ],
    [
      "installSkillPackage with empty digest and no dirs",
      () => host.installSkillPackage("/p", "https://s/a.zip", ""),
      "install_skill_package",
      { projectPath: "/p", packageUrl: "https://s/a.zip", sha256: null, installDirs: null },
    ],
    [
      "installSkillPackage with an empty dir list",
      () => host.installSkillPackage("/p", "https://s/a.zip", undefined, []),
      "install_skill_package",
      { projectPath: "/p", packageUrl: "https://s/a.zip", sha256: null, installDirs: [] },
    ],
    ["getAppVersion", () => host.getAppVersion(), "plugin:app|version", {}],
    [
      "openExternal",
      () => host.openExternal("https://x/shop"),
      "plugin:shell|open",
      { path: "https://x/shop" },
    ],
    ["restartApp", () => host.restartApp(), "plugin:process|restart", {}],
    [
      "openFolderDialog",
      () => host.openFolderDialog(),
      "plugin:dialog|open",
      { options: { directory: true, multiple: false } },
    ],
    [
      "clipboardWriteText",
      () => host.clipboardWriteText("hi"),
      "plugin:clipboard-manager|write_text",
      { text: "hi" },
    ],
    ["clipboardReadText", () => host.clipboardReadText(), "plugin:clipboard-manager|read_text", {}],
  ];

  // Each command answered with a reply of its record's shape.
  const wellFormed: Record<string, unknown> = {
    check_environment: makeReport([]),
    spawn_terminal: 1,
    install_skill_package: { install_dir: null, install_dirs: [], installed_files: [] },
    "plugin:app|version": "0.3.1",
    "plugin:clipboard-manager|read_text": "",
  };

  it.each(cases)("%s sends exactly its argument object", async (_name, call, cmd, payload) => {
    const bridge = installFakeBridge((name) => wellFormed[name] ?? null);
    await call();
    expect(bridge.calls).toEqual([{ cmd, payload }]);
  });

  it("resolves with the reply value", async () => {
    installFakeBridge((cmd) => (cmd === "spawn_terminal" ? 42 : null));
    await expect(host.spawnTerminal("", "", "", 80, 24)).resolves.toBe(42);
  });
});

describe("replies", () => {
  const absent = { installed: false, version: null, path: null };

  it("fill a report's missing or malformed tools as not installed", async () => {
    installFakeBridge(() => ({
      node: { name: "node", installed: true, version: "22.14.0", path: "/usr/bin/node" },
      npm: { installed: "yes", version: 10, path: null },
      git: "broken",
      extra: { installed: true },
    }));
    const report = await host.checkEnvironment();
    expect(Object.keys(report)).toEqual(REPORT_KEYS);
    expect(report.node).toEqual({
      name: "node",
      installed: true,
      version: "22.14.0",
      path: "/usr/bin/node",
    });
    expect(report.npm).toEqual({ name: "npm", ...absent });
    expect(report.git).toEqual({ name: "git", ...absent });
    expect(report.opencode).toEqual({ name: "opencode", ...absent });
  });

  const session = {
    provider: "claude",
    session_id: "s-1",
    project_path: "/p",
    project_name: "p",
    title: "T",
    jsonl_path: "/h/s-1.jsonl",
    created_at: 1,
    updated_at: 2,
  };

  const cases: Array<[string, () => Promise<unknown>, unknown, unknown]> = [
    ["session list that is no list", () => host.listSessionHistory("claude"), { a: 1 }, []],
    [
      "session list with entries that are no objects and fields of the wrong kind",
      () => host.listSessionHistory("claude"),
      [null, 3, session, { ...session, title: 5, updated_at: "2", project_path: null }],
      [session, { ...session, title: "", updated_at: null, project_path: "" }],
    ],
    ["pins that are no list", () => host.listPinnedSessionProjects("codex"), null, []],
    [
      "pins with entries that are no text",
      () => host.setSessionProjectPinned("codex", "/a", true),
      ["/a", 3, null, "/b"],
      ["/a", "/b"],
    ],
    ["batch report that is no list", () => host.installAllSoftware(), "done", []],
    [
      "mirrors that are no object",
      () => host.getCurrentMirrors(),
      null,
      { npm: null, pip: null, uv: null },
    ],
    [
      "mirrors with a value that is no text",
      () => host.getCurrentMirrors(),
      { npm: "https://r/", pip: 5 },
      { npm: "https://r/", pip: null, uv: null },
    ],
    ["agent configurations that are no object", () => host.getAgentConfigs(), [1], {}],
    [
      "agent configurations with entries that are no objects",
      () => host.getAgentConfigs(),
      { claude: { api_key: "sk-1", model: 7 }, codex: "x" },
      { claude: { api_key: "sk-1", base_url: null, model: null } },
    ],
    [
      "terminal buffer with malformed chunks",
      () => host.readTerminalBuffer(3),
      { chunks: [{ seq: 1, data: "a" }, { seq: "2", data: "b" }, null, { seq: 3 }], exited: 1 },
      { chunks: [{ seq: 1, data: "a" }], exited: false },
    ],
    [
      "terminal buffer that is no object",
      () => host.readTerminalBuffer(3),
      null,
      { chunks: [], exited: false },
    ],
    [
      "skill result with values of the wrong kind",
      () => host.installSkillPackage("/p", "https://s/a.zip"),
      { install_dir: 1, install_dirs: ["/p/.claude/skills", 2] },
      { install_dir: null, install_dirs: ["/p/.claude/skills"], installed_files: [] },
    ],
    ["folder dialog with no text", () => host.openFolderDialog(), ["/a"], null],
    ["a reply nobody reads", () => host.setMirror("npm", "https://r/"), { ok: true }, undefined],
  ];

  it.each(cases)("read %s", async (_name, call, reply, expected) => {
    installFakeBridge(() => reply);
    await expect(call()).resolves.toEqual(expected);
  });

  const unreadable: Array<[string, () => Promise<unknown>, unknown, string]> = [
    ["report that is no object", () => host.checkEnvironment(), null, "check_environment"],
    [
      "terminal id that is text",
      () => host.spawnTerminal("", "", "", 80, 24),
      "7",
      "spawn_terminal",
    ],
    ["negative terminal id", () => host.spawnTerminal("", "", "", 80, 24), -1, "spawn_terminal"],
    ["fractional terminal id", () => host.spawnTerminal("", "", "", 80, 24), 1.5, "spawn_terminal"],
    [
      "skill result that is no object",
      () => host.installSkillPackage("/p", "https://s/a.zip"),
      null,
      "install_skill_package",
    ],
    ["version that is no text", () => host.getAppVersion(), 3, "plugin:app|version"],
    [
      "clipboard text that is no text",
      () => host.clipboardReadText(),
      null,
      "plugin:clipboard-manager|read_text",
    ],
  ];

  it.each(unreadable)("reject a %s with text", async (_name, call, reply, cmd) => {
    installFakeBridge(() => reply);
    await expect(call()).rejects.toBe(`The reply to ${cmd} cannot be read`);
  });
});

describe("failures", () => {
  it("turns a rejected request into the host's plain text", async () => {
    installFakeBridge(() => {
      throw new Error("Command foo not found");
    });
    const err = await host.invokeCommand("foo").catch((e: unknown) => e);
    expect(err).toBe("Command foo not found");
    expect(String(err)).toBe("Command foo not found");
  });

  it("keeps the host's text byte for byte", async () => {
    installFakeBridge(() => {
      throw new Error("不支持的 agent: gemini");
    });
    await expect(host.clearAgentConfig("gemini")).rejects.toBe("不支持的 agent: gemini");
  });

  it("rejects with text when there is no bridge", async () => {
    delete window.webkit;
    await expect(host.checkEnvironment()).rejects.toBeTypeOf("string");
  });
});

describe("listenEvent", () => {
  function eventBridge() {
    let nextId = 100;
    return installFakeBridge((cmd) => (cmd === "plugin:event|listen" ? nextId++ : null));
  }

  it("registers for any target and delivers the event object", async () => {
    const bridge = eventBridge();
    const seen: unknown[] = [];
    await host.listenEvent("terminal-output-7", (e) => seen.push(e));
    const [listen] = bridge.callsOf("plugin:event|listen");
    expect(listen?.payload).toMatchObject({ event: "terminal-output-7", target: { kind: "Any" } });
    expect(typeof listen?.payload.handler).toBe("number");

    emitHostEvent("terminal-output-7", { seq: 1, data: "a" });
    emitHostEvent("terminal-output-8", { seq: 1, data: "b" });
    expect(seen).toEqual([{ event: "terminal-output-7", id: 100, payload: { seq: 1, data: "a" } }]);
  });

  it("delivers to every handler of the name and to none after unsubscribe", async () => {
    const bridge = eventBridge();
    const first: unknown[] = [];
    const second: unknown[] = [];
    const stopFirst = await host.listenEvent("env-install-progress", (e) => first.push(e.payload));
    const stopSecond = await host.listenEvent("env-install-progress", (e) =>
      second.push(e.payload),
    );

    emitHostEvent("env-install-progress", 1);
    await stopFirst();
    emitHostEvent("env-install-progress", 2);
    await stopSecond();
    emitHostEvent("env-install-progress", 3);

    expect(first).toEqual([1]);
    expect(second).toEqual([1, 2]);
    expect(bridge.callsOf("plugin:event|unlisten").map((c) => c.payload)).toEqual([
      { event: "env-install-progress", eventId: 100 },
      { event: "env-install-progress", eventId: 101 },
    ]);
  });

  it("removes the handler before the host confirms the unlisten", async () => {
    let release: () => void = () => {};
    installFakeBridge((cmd) => {
      if (cmd === "plugin:event|listen") return 5;
      if (cmd === "plugin:event|unlisten")
        return new Promise<null>((r) => (release = () => r(null)));
      return null;
    });
    const seen: unknown[] = [];
    const stop = await host.listenEvent("terminal-exit-1", (e) => seen.push(e));
    const stopping = stop();
    emitHostEvent("terminal-exit-1", null);
    release();
    await stopping;
    expect(seen).toEqual([]);
  });

  it("unsubscribing twice tells the host once", async () => {
    const bridge = eventBridge();
    const stop = await host.listenEvent("terminal-exit-2", () => {});
    await stop();
    await stop();
    expect(bridge.callsOf("plugin:event|unlisten")).toHaveLength(1);
  });

  it("a failed listen rejects with the text and leaves no handler behind", async () => {
    installFakeBridge((cmd) => {
      if (cmd === "plugin:event|listen") throw new Error("event.listen not allowed");
      return null;
    });
    const seen: unknown[] = [];
    await expect(host.listenEvent("env-install-progress", (e) => seen.push(e))).rejects.toBe(
      "event.listen not allowed",
    );
    emitHostEvent("env-install-progress", 1);
    expect(seen).toEqual([]);
  });
});

describe("channels", () => {
  it("routes channel messages by id until closed", () => {
    const got: unknown[] = [];
    const channel = host.openChannel((m) => got.push(m));
    window.__corvel_channel?.(channel.id, { event: "Started" });
    window.__corvel_channel?.(channel.id + 1000, { event: "Other" });
    channel.close();
    window.__corvel_channel?.(channel.id, { event: "Finished" });
    expect(got).toEqual([{ event: "Started" }]);
  });
});

describe("pluginFetch", () => {
  const bytes = (text: string) => Array.from(new TextEncoder().encode(text));

  function httpBridge(status: number, chunks: number[][]) {
    let read = 0;
    return installFakeBridge((cmd) => {
      switch (cmd) {
        case "plugin:http|fetch":
          return 11;
        case "plugin:http|fetch_send":
          return {
            status,
            statusText: "X",
            url: "https://h/final",
            headers: [["Content-Type", "application/json"]],
            rid: 12,
          };
        case "plugin:http|fetch_read_body":
          return chunks[read++] ?? [1];
        default:
          return null;
      }
    });
  }

  it("sends method, URL, header pairs and the body as bytes", async () => {
    const bridge = httpBridge(200, [[1]]);
    await host.pluginFetch("https://h/api", {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Bearer t" },
      body: '{"a":"é"}',
    });
    expect(bridge.callsOf("plugin:http|fetch")[0]?.payload).toEqual({
      clientConfig: {
        method: "POST",
        url: "https://h/api",
        headers: [
          ["Content-Type", "application/json"],
          ["Authorization", "Bearer t"],
        ],
        data: bytes('{"a":"é"}'),
      },
    });
    expect(bridge.callsOf("plugin:http|fetch_send")[0]?.payload).toEqual({ rid: 11 });
  });

  it("sends data null without a body", async () => {
    const bridge = httpBridge(200, [[1]]);
    await host.pluginFetch("https://h/api", { body: "" });
    expect(bridge.callsOf("plugin:http|fetch")[0]?.payload).toMatchObject({
      clientConfig: { method: "GET", headers: [], data: null },
    });
  });

  it("joins chunks until the end marker, also across a split character", async () => {
    const text = "余额 ok";
    const all = bytes(text);
    const bridge = httpBridge(200, [[...all.slice(0, 1), 0], [...all.slice(1), 0], [1]]);
    const res = await host.pluginFetch("https://h/api");
    expect(res.ok).toBe(true);
    expect(res.status).toBe(200);
    expect(res.url).toBe("https://h/final");
    expect(res.header("content-type")).toBe("application/json");
    expect(await res.text()).toBe(text);
    expect(bridge.callsOf("plugin:http|fetch_read_body")).toHaveLength(3);
    expect(bridge.callsOf("plugin:http|fetch_read_body")[0]?.payload).toEqual({ rid: 12 });
  });

  it.each([[204], [304]])("status %i has no body and reads nothing", async (status) => {
    const bridge = httpBridge(status, [[...bytes("x"), 0]]);
    const res = await host.pluginFetch("https://h/api");
    expect(await res.text()).toBe("");
    expect(bridge.callsOf("plugin:http|fetch_read_body")).toHaveLength(0);
  });

  it.each([[101], [103], [204], [205], [304]])(
    "status %i releases the host's body at once",
    async (status) => {
      const bridge = httpBridge(status, []);
      const res = await host.pluginFetch("https://h/api");
      await vi.waitFor(() =>
        expect(bridge.callsOf("plugin:http|fetch_cancel_body").map((c) => c.payload)).toEqual([
          { rid: 12 },
        ]),
      );
      expect(await res.text()).toBe("");
    },
  );

  it("a body read to its end is not cancelled", async () => {
    const bridge = httpBridge(200, [[...bytes("x"), 0], [1]]);
    expect(await (await host.pluginFetch("https://h/api")).text()).toBe("x");
    expect(bridge.callsOf("plugin:http|fetch_cancel_body")).toHaveLength(0);
  });

  it.each([
    [199, false],
    [200, true],
    [299, true],
    [300, false],
    [500, false],
  ])("status %i gives ok %s", async (status, ok) => {
    httpBridge(status, [[1]]);
    expect((await host.pluginFetch("https://h/api")).ok).toBe(ok);
  });

  it("cancels the body when a read fails and passes the text on", async () => {
    const bridge = installFakeBridge((cmd) => {
      if (cmd === "plugin:http|fetch") return 1;
      if (cmd === "plugin:http|fetch_send")
        return { status: 200, statusText: "OK", url: "u", headers: [], rid: 2 };
      if (cmd === "plugin:http|fetch_read_body") throw new Error("connection reset");
      return null;
    });
    const res = await host.pluginFetch("https://h/api");
    await expect(res.text()).rejects.toBe("connection reset");
    expect(bridge.callsOf("plugin:http|fetch_cancel_body").map((c) => c.payload)).toEqual([
      { rid: 2 },
    ]);
  });

  it("keeps only the header pairs of two texts", async () => {
    installFakeBridge((cmd) => {
      if (cmd === "plugin:http|fetch") return 1;
      if (cmd === "plugin:http|fetch_send")
        return {
          status: 200,
          url: "u",
          headers: [["A", "1"], ["B"], ["C", 3], "D", ["E", "5"]],
          rid: 2,
        };
      return [1];
    });
    const res = await host.pluginFetch("https://h/api");
    expect(res.headers).toEqual([
      ["A", "1"],
      ["E", "5"],
    ]);
    expect(res.statusText).toBe("");
  });

  it.each([
    ["without a status", { url: "u", headers: [], rid: 2 }],
    ["without a body id", { status: 200, url: "u", headers: [] }],
    ["that is no object", "OK"],
  ])("rejects a send reply %s with text", async (_name, reply) => {
    installFakeBridge((cmd) => (cmd === "plugin:http|fetch_send" ? reply : 1));
    await expect(host.pluginFetch("https://h/api")).rejects.toBe(
      "The reply to plugin:http|fetch_send cannot be read",
    );
  });

  it("passes a transport failure on as plain text", async () => {
    installFakeBridge((cmd) => {
      if (cmd === "plugin:http|fetch_send")
        throw new Error("error sending request: connection refused");
      return 1;
    });
    await expect(host.pluginFetch("https://h/api")).rejects.toBe(
      "error sending request: connection refused",
    );
  });
});
