// Requests to the account service through the host's HTTP plugin, its reply envelope, and the
// results read once here.

import { pluginFetch, type PluginResponse } from "../host";
import { ApiError, resolveBaseUrl } from "./records";
import type {
  AffiliateRecord,
  GroupRecord,
  KeyList,
  RedeemResult,
  VerifyCodeSent,
} from "./records";

// ---------------------------------------------------------------------------
// Transport and envelope

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Text of a field: as it is, empty when missing, else written out. */
export function text(value: unknown): string {
  return typeof value === "string"
    ? value
    : value === null || value === undefined
      ? ""
      : String(value);
}

// ---------------------------------------------------------------------------
// Results, each read once here: entries that are not objects are left out and
// the text fields the pages show are texts.

export function objectOrNull<T extends object>(value: unknown): T | null {
  return isObject(value) ? (value as T) : null;
}

export function readKeyList(value: unknown): KeyList {
  const list = isObject(value) ? value : {};
  const items = Array.isArray(list.items) ? list.items.filter(isObject) : [];
  const total = Number(list.total);
  return {
    items: items.map((item) => ({
      ...item,
      id: item.id as number,
      name: text(item.name),
      key: text(item.key),
      status: text(item.status),
    })),
    total: Number.isFinite(total) ? total : 0,
  };
}

export function readGroups(value: unknown): GroupRecord[] {
  const groups = Array.isArray(value) ? value.filter(isObject) : [];
  return groups.map((group) => ({ ...group, id: group.id as number, name: text(group.name) }));
}

export function readAffiliate(value: unknown): AffiliateRecord | null {
  if (!isObject(value)) return null;
  return { ...value, aff_code: typeof value.aff_code === "string" ? value.aff_code : "" };
}

export function readVerifyCodeSent(value: unknown): VerifyCodeSent {
  const seconds = Math.floor(Number(isObject(value) ? value.countdown : undefined));
  return { countdown: Number.isFinite(seconds) && seconds > 0 ? seconds : 0 };
}

export function readRedeemResult(value: unknown): RedeemResult {
  const message = isObject(value) ? value.message : undefined;
  return { message: typeof message === "string" ? message : "" };
}

export async function parseApiEnvelope<T = unknown>(response: PluginResponse): Promise<T> {
  const text = await response.text();
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new ApiError(
      "Invalid response: " + Array.from(text).slice(0, 200).join(""),
      response.status,
    );
  }
  if (isObject(value) && "code" in value) {
    if (value.code === 0) return value.data as T;
    const message =
      typeof value.message === "string" && value.message
        ? value.message
        : "Error code: " + String(value.code);
    throw new ApiError(message, response.status, value.code);
  }
  if (!response.ok) {
    const message =
      isObject(value) && typeof value.message === "string"
        ? value.message
        : "HTTP " + response.status;
    throw new ApiError(message, response.status);
  }
  return value as T;
}

export interface RequestOptions {
  method?: string;
  body?: unknown;
  baseUrl?: string | null;
  token?: string | null;
}

export async function apiRequest<T = unknown>(
  path: string,
  options: RequestOptions = {},
): Promise<T> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (options.token) headers.Authorization = "Bearer " + options.token;
  const response = await pluginFetch(resolveBaseUrl(options.baseUrl) + "/api/v1" + path, {
    method: options.method ?? "GET",
    headers,
    body: options.body === undefined ? null : JSON.stringify(options.body),
  });
  return parseApiEnvelope<T>(response);
}

export function lifetime(value: unknown): number | null {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : null;
}

export function isAuthPath(path: string): boolean {
  return path.startsWith("/auth/");
}

export interface RegisterOptions {
  inviteCode?: string;
  verifyCode?: string;
}

export function registerPayload(
  email: string,
  password: string,
  username: string,
  options: RegisterOptions = {},
): Record<string, string> {
  const body: Record<string, string> = { email: email.trim(), password, username };
  const verifyCode = options.verifyCode?.trim();
  if (verifyCode) body.verify_code = verifyCode;
  const affCode = options.inviteCode?.trim();
  if (affCode) body.aff_code = affCode;
  return body;
}
