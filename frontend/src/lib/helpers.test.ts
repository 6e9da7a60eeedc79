import { describe, expect, it, vi } from "vitest";
import { composeEmail, emailLocalPart, MAIL_DOMAINS, splitEmail } from "./email";
import { formatErrorDetails, showErrorAlert } from "./errors";
import { ApiError } from "./account";
import {
  countMissingRequiredSoftware,
  formatCount,
  formatMoney,
  hasAnyAgent,
  missingRequiredSoftware,
  normalizeName,
  usernameFromEmail,
} from "./helpers";

const tool = (installed: boolean) => ({ installed });

describe("required software", () => {
  it.each<[string, Record<string, { installed: boolean }> | null, string[]]>([
    ["node only, no agent", { node: tool(true), npm: tool(false) }, ["npm", "claude"]],
    ["node only, codex", { node: tool(true), npm: tool(false), codex: tool(true) }, ["npm"]],
    ["all present", { node: tool(true), npm: tool(true), opencode: tool(true) }, []],
    ["empty report", {}, ["node", "npm", "claude"]],
    ["no report", null, ["node", "npm", "claude"]],
  ])("%s", (_name, report, missing) => {
    expect(missingRequiredSoftware(report)).toEqual(missing);
    expect(countMissingRequiredSoftware(report)).toBe(missing.length);
    expect(hasAnyAgent(report)).toBe(!missing.includes("claude"));
  });
});

describe("formatting", () => {
  it.each([
    [undefined, undefined, "$0.00"],
    [1.23456, 4, "$1.2346"],
    [3, undefined, "$3.00"],
    ["2.5", undefined, "$2.50"],
    ["abc", undefined, "$0.00"],
    [null, 4, "$0.0000"],
    [Number.NaN, undefined, "$0.00"],
    [{}, undefined, "$0.00"],
  ])("formatMoney(%s, %s) = %s", (amount, decimals, text) => {
    expect(formatMoney(amount, decimals)).toBe(text);
  });

  it.each([
    [1234567, (1234567).toLocaleString()],
    [undefined, "0"],
    ["x", "0"],
    ["12", "12"],
  ])("formatCount(%s)", (value, text) => {
    expect(formatCount(value)).toBe(text);
  });

  it.each([
    ["  ann@qq.com ", "ann"],
    ["@qq.com", "@qq.com"],
    [" plain ", "plain"],
  ])("usernameFromEmail(%s) = %s", (text, name) => {
    expect(usernameFromEmail(text)).toBe(name);
  });

  it("normalizeName", () => {
    expect(normalizeName("  Claude ")).toBe("claude");
    expect(normalizeName(undefined)).toBe("");
  });
});

describe("registration e-mail helpers", () => {
  const first = MAIL_DOMAINS[0]!;
  const second = MAIL_DOMAINS[1]!;

  it.each([
    ["Ann" + second.toUpperCase(), first, { local: "Ann", domain: second }],
    ["ann@example.org", second, { local: "ann", domain: second }],
    ["abc@", first, { local: "abc", domain: first }],
    ["  a b  ", second, { local: "a b", domain: second }],
    ["x@y@" + second.slice(1), first, { local: "x", domain: first }],
  ])("splitEmail(%s)", (text, current, expected) => {
    expect(splitEmail(text, current)).toEqual(expected);
  });

  it("composeEmail keeps only the trimmed local part", () => {
    expect(composeEmail("  ann@other.org ", second)).toBe("ann" + second);
    expect(emailLocalPart(" bob ")).toBe("bob");
  });

  it("has five domains beginning with @", () => {
    expect(MAIL_DOMAINS).toHaveLength(5);
    for (const d of MAIL_DOMAINS) expect(d.startsWith("@")).toBe(true);
  });
});

describe("error details", () => {
  it("plain text gives one line", () => {
    expect(formatErrorDetails("connection refused")).toBe("message: connection refused");
  });

  it("an ApiError lists name, status and code", () => {
    const err = new ApiError("bad", 400, 4001);
    err.stack = "";
    expect(formatErrorDetails(err)).toBe("message: bad\nname: ApiError\nstatus: 400\ncode: 4001");
  });

  it("shows status and code members also when null, and no code line without the member", () => {
    expect(formatErrorDetails({ message: "m", status: null, code: null })).toBe(
      "message: m\nstatus: null\ncode: null",
    );
    const err = new ApiError("x", 502);
    err.stack = "at here";
    expect(formatErrorDetails(err)).toBe("message: x\nname: ApiError\nstatus: 502\nstack: at here");
  });

  it("showErrorAlert puts the title and an empty line first", () => {
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    showErrorAlert("登录失败", "boom");
    expect(alert).toHaveBeenCalledWith("登录失败\n\nmessage: boom");
  });
});
