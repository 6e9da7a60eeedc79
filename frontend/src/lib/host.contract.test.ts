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

// Kinds the application supplies itself; the page sends nothing for them.
const FROM_HOST = new Set(["state", "app"]);

const isInteger = (v: unknown, max: number) =>
  typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= max;
const orNull = (check: (v: unknown) => boolean) => (v: unknown) => v === null || check(v);
const isText = (v: unknown) => typeof v === "string";
const isBoolean = (v: unknown) => typeof v === "boolean";
const isU64 = (v: unknown) => isInteger(v, Number.MAX_SAFE_INTEGER);

// Per argument kind: what a sent value must be, and a value to pass for the argument at a
// position (distinct per position where the kind allows, so a swapped order shows).
const KINDS: Record<string, { check: (v: unknown) => boolean; sample: (i: number) => unknown }> = {
  text: { check: isText, sample: (i) => `text ${i}` },
  "optional text": { check: orNull(isText), sample: (i) => `optional ${i}` },
  u64: { check: isU64, sample: (i) => 1000 + i },
  u16: { check: (v) => isInteger(v, 65535), sample: (i) => 80 + i },
  boolean: { check: isBoolean, sample: () => true },
  "optional boolean": { check: orNull(isBoolean), sample: () => true },
  "optional u64": { check: orNull(isU64), sample: (i) => 2000 + i },
  "optional list of texts": {
    check: orNull((v) => Array.isArray(v) && v.every(isText)),
    sample: (i) => [`item ${i}`],
  },
};

type AnyFunction = (...args: unknown[]) => unknown;

// Calls the export and gives the own commands it sent (plugin commands left out); replies
// are null, and a failure of the call itself does not matter here.
async function ownRequests(fn: AnyFunction, args: unknown[]): Promise<BridgeCall[]> {
  const bridge = installFakeBridge(() => null);
  try {
    await fn(...args);
  } catch {
    // Only what was sent counts.
  }
  return bridge.calls.filter((c) => !c.cmd.startsWith("plugin:"));
}

// Every exported function that sends an own command, with that command. Wrappers take the
// command's arguments in the table's order.
async function findWrappers(): Promise<Array<[string, AnyFunction, ContractCommand]>> {
  const found: Array<[string, AnyFunction, ContractCommand]> = [];
  for (const [name, value] of Object.entries(host as unknown as Record<string, unknown>)) {
    if (typeof value !== "function" || name === "invokeCommand") continue;
    const fn = value as AnyFunction;
    const sent = await ownRequests(fn, []);
    if (sent.length === 0) continue;
    const command = contract.find((c) => c.name === sent[0]!.cmd);
    expect(command, `${name} sends ${sent[0]!.cmd}, which the host does not have`).toBeDefined();
    found.push([name, fn, command!]);
  }
  return found;
}

describe("the bridge client and the host's command table", () => {
  it("has a wrapper for every command but the three the page never calls", async () => {
    const wrapped = (await findWrappers()).map(([, , command]) => command.name);
    const names = contract.map((c) => c.name);
    expect([...new Set(wrapped)].sort()).toEqual(
      names.filter((n) => !WITHOUT_WRAPPER.includes(n)).sort(),
    );
    for (const name of WITHOUT_WRAPPER) expect(names).toContain(name);
  });

  it("sends each command's argument keys, in order, with values of their kinds", async () => {
    for (const [name, fn, command] of await findWrappers()) {
      const args = command.args.filter((a) => !FROM_HOST.has(a.kind));
      for (const arg of args) expect(KINDS[arg.kind], `unknown kind ${arg.kind}`).toBeDefined();
      const samples = args.map((arg, i) => KINDS[arg.kind]!.sample(i));
      const required = args.reduce((n, a, i) => (a.kind.startsWith("optional") ? n : i + 1), 0);
      // Every argument given, then the optional ones at the end left out.
      for (const given of [samples, samples.slice(0, required)]) {
        const sent = await ownRequests(fn, given);
        expect(sent, `${name} sends one request`).toHaveLength(1);
        const { cmd, payload } = sent[0]!;
        expect(cmd).toBe(command.name);
        expect(Object.keys(payload).sort(), `${name}'s keys`).toEqual(
          args.map((a) => a.key).sort(),
        );
        args.forEach((arg, i) => {
          const value = payload[arg.key];
          expect(KINDS[arg.kind]!.check(value), `${cmd}.${arg.key} as ${arg.kind}`).toBe(true);
          if (i < given.length) expect(value, `${name} passes ${arg.key}`).toEqual(given[i]);
        });
      }
    }
  });
});
