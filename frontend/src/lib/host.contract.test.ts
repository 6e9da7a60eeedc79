// The page's wrappers against the host's command table (config/commands.json, which a C++
// test keeps equal to the table the host serves): every wrapper sends a command the host
// has, with exactly its argument keys and values of the kinds the host reads.
import { describe, expect, it } from "vitest";
import { installFakeBridge, type BridgeCall } from "../test/fakeBridge";
import * as host from "./host";
import table from "../../../config/commands.json";

interface ContractArg {
  key: string;
  kind: string;
}

interface ContractCommand {
  name: string;
  lane: string;
  args: ContractArg[];
}

const contract: ContractCommand[] = table;

// Commands that the page calls from nowhere, so they have no wrapper.
const WITHOUT_WRAPPER = ["check_node_version", "set_all_mirrors", "terminal_has_exited"];

// Arguments for every wrapper of an own command; optional parameters both given and left out.
const SAMPLES: Record<string, unknown[][]> = {
  checkEnvironment: [[]],
  installSoftware: [["node"]],
  installAllSoftware: [[], [true]],
  upgradeAgentSoftware: [["codex"]],
  getCurrentMirrors: [[]],
  setMirror: [["npm", "https://registry.example/"]],
  getAgentConfigs: [[]],
  applyAgentConfig: [["claude", "sk-1", "claude-opus-4-7"]],
  clearAgentConfig: [["codex"]],
  openTerminalInPath: [
    ["/p", "claude", "claude"],
    ["/p", "ls"],
  ],
  launchDesktopService: [["aionui", "/opt/aionui"]],
  spawnTerminal: [["/p", "codex", "codex", 80, 24]],
  writeTerminal: [[1, "ls\r"]],
  resizeTerminal: [[1, 120, 40]],
  readTerminalBuffer: [[1], [1, 9]],
  killTerminal: [[1]],
  listSessionHistory: [["claude"]],
  listPinnedSessionProjects: [["codex"]],
  setSessionProjectPinned: [["codex", "/p", true]],
  deleteSessionHistory: [["claude", "s-1", "/h/s-1.jsonl"]],
  installSkillPackage: [
    ["/p", "https://s/a.zip", "ab12", [".claude/skills"]],
    ["/p", "https://s/a.zip"],
  ],
};

const isInteger = (v: unknown, max: number) =>
  typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= max;
const orNull = (check: (v: unknown) => boolean) => (v: unknown) => v === null || check(v);
const isText = (v: unknown) => typeof v === "string";
const isBoolean = (v: unknown) => typeof v === "boolean";
const isU64 = (v: unknown) => isInteger(v, Number.MAX_SAFE_INTEGER);

// What a value sent for each argument kind must be.
const KIND_CHECKS: Record<string, (v: unknown) => boolean> = {
  text: isText,
  "optional text": orNull(isText),
  u64: isU64,
  u16: (v) => isInteger(v, 65535),
  boolean: isBoolean,
  "optional boolean": orNull(isBoolean),
  "optional u64": orNull(isU64),
  "optional list of texts": orNull((v) => Array.isArray(v) && v.every(isText)),
};

// Kinds the application supplies itself; the page sends nothing for them.
const FROM_HOST = new Set(["state", "app"]);

type AnyFunction = (...args: unknown[]) => unknown;

// Calls the export and records the requests it sends; replies are null and failures of the
// call itself do not matter here.
async function requestsOf(fn: AnyFunction, args: unknown[]): Promise<BridgeCall[]> {
  const bridge = installFakeBridge(() => null);
  try {
    await fn(...args);
  } catch {
    // Only what was sent counts.
  }
  return bridge.calls;
}

const ownCommands = (calls: BridgeCall[]) => calls.filter((c) => !c.cmd.startsWith("plugin:"));

describe("the bridge client and the host's command table", () => {
  const exports = Object.entries(host as unknown as Record<string, unknown>).filter(
    (entry): entry is [string, AnyFunction] =>
      typeof entry[1] === "function" && entry[0] !== "invokeCommand",
  );

  it("has a wrapper for every command but the three the page never calls", async () => {
    const sent = new Set<string>();
    for (const [name, fn] of exports) {
      for (const args of SAMPLES[name] ?? [[]]) {
        for (const call of ownCommands(await requestsOf(fn, args))) sent.add(call.cmd);
      }
    }
    const names = contract.map((c) => c.name);
    expect([...sent].sort()).toEqual(names.filter((n) => !WITHOUT_WRAPPER.includes(n)).sort());
    for (const name of WITHOUT_WRAPPER) expect(names).toContain(name);
  });

  it("knows the arguments of every export that sends an own command", async () => {
    const unknown: string[] = [];
    for (const [name, fn] of exports) {
      if (name in SAMPLES) continue;
      if (ownCommands(await requestsOf(fn, [])).length > 0) unknown.push(name);
    }
    expect(unknown).toEqual([]);
    expect(Object.keys(SAMPLES).filter((name) => !(name in host))).toEqual([]);
  });

  it.each(Object.entries(SAMPLES).flatMap(([name, calls]) => calls.map((args) => [name, args])))(
    "%s %j sends the table's argument keys with values of their kinds",
    async (name, args) => {
      const fn = (host as unknown as Record<string, AnyFunction>)[name as string];
      expect(fn).toBeTypeOf("function");
      const calls = ownCommands(await requestsOf(fn!, args as unknown[]));
      expect(calls).toHaveLength(1);
      const [{ cmd, payload }] = calls as [BridgeCall];
      const command = contract.find((c) => c.name === cmd);
      expect(command, `${cmd} is not a command of the host`).toBeDefined();
      const expected = command!.args.filter((a) => !FROM_HOST.has(a.kind));
      expect(Object.keys(payload).sort()).toEqual(expected.map((a) => a.key).sort());
      for (const arg of expected) {
        const check = KIND_CHECKS[arg.kind];
        expect(check, `unknown kind ${arg.kind}`).toBeDefined();
        expect(check!(payload[arg.key]), `${cmd}.${arg.key} as ${arg.kind}`).toBe(true);
      }
    },
  );
});
