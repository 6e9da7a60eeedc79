// Client of the account service: URL building, the reply envelope, bearer
// tokens with refresh, and one function per endpoint. Requests travel through
// the host's HTTP plugin; the tokens are kept by the caller (a token source).

import { pluginFetch, type PluginResponse } from "./host";
import { SERVICE_ORIGIN } from "./settings";

export class ApiError extends Error {
  override name = "ApiError";
  status: number;
  declare code?: unknown;

  constructor(message: string, status: number, code?: unknown) {
    super(message);
    this.status = status;
    if (code !== undefined) this.code = code;
  }
}

export interface UserRecord {
  id?: number;
  email?: string;
  username?: string;
  balance?: number;
  status?: string;
  concurrency?: number;
  total_recharged?: number;
  [field: string]: unknown;
}

export interface ApiKeyRecord {
  id: number;
  name: string;
  key: string;
  status: string;
  group_id?: number | null;
  [field: string]: unknown;
}

export interface GroupRecord {
  id: number;
  name: string;
  [field: string]: unknown;
}

export interface UsageStats {
  today_requests?: number;
  today_tokens?: number;
  today_actual_cost?: number;
  total_actual_cost?: number;
  active_api_keys?: number;
  [field: string]: unknown;
}

export interface AffiliateRecord {
  /** The user's own invitation code; empty when the service names none. */
  aff_code: string;
  [field: string]: unknown;
}

export interface ModelEntry {
  name: string;
  display_name: string;
}

export interface AuthResult {
  access_token: string;
  refresh_token: string;
  expires_in?: number;
  user?: UserRecord;
}

export interface KeyList {
  items: ApiKeyRecord[];
  total: number;
}

export interface VerifyCodeSent {
  /** Whole seconds before a new code may be asked for; 0 when the service names none. */
  countdown: number;
}

export interface RedeemResult {
  /** The service's message; empty when it has none. */
  message: string;
}

export const TOKEN_REFRESH_MARGIN_MS = 120_000;

export function resolveBaseUrl(baseUrl?: string | null): string {
  return (baseUrl || SERVICE_ORIGIN).replace(/\/+$/, "");
}

// ---------------------------------------------------------------------------
// Transport and envelope

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Text of a field: as it is, empty when missing, else written out. */
function text(value: unknown): string {
  return typeof value === "string"
    ? value
    : value === null || value === undefined
      ? ""
      : String(value);
}

// ---------------------------------------------------------------------------
// Results, each read once here: entries that are not objects are left out and
// the text fields the pages show are texts.

function objectOrNull<T extends object>(value: unknown): T | null {
  return isObject(value) ? (value as T) : null;
}

function readKeyList(value: unknown): KeyList {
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

function readGroups(value: unknown): GroupRecord[] {
  const groups = Array.isArray(value) ? value.filter(isObject) : [];
  return groups.map((group) => ({ ...group, id: group.id as number, name: text(group.name) }));
}

function readAffiliate(value: unknown): AffiliateRecord | null {
  if (!isObject(value)) return null;
  return { ...value, aff_code: typeof value.aff_code === "string" ? value.aff_code : "" };
}

function readVerifyCodeSent(value: unknown): VerifyCodeSent {
  const seconds = Math.floor(Number(isObject(value) ? value.countdown : undefined));
  return { countdown: Number.isFinite(seconds) && seconds > 0 ? seconds : 0 };
}

function readRedeemResult(value: unknown): RedeemResult {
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

function lifetime(value: unknown): number | null {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : null;
}

function isAuthPath(path: string): boolean {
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

// ---------------------------------------------------------------------------
// The client, with the caller's tokens

/**
 * The sign-in as the caller holds it (the app keeps it in its auth store): the
 * tokens a request carries and where a sign-in or a refresh is kept.
 */
export interface HeldTokens {
  token: string | null;
  refreshToken: string | null;
  tokenExpiresAt: number | null;
  user: UserRecord | null;
  /** Keeps new tokens; without a user the held one stays, without a lifetime the expiry. */
  setAuth(
    token: string,
    refreshToken: string | null,
    user?: UserRecord | null,
    expiresInSeconds?: number | null,
  ): void;
  /** Forgets the sign-in. */
  logout(): void;
}

/** Gives the sign-in held now; asked again at each step, as a sign-in may happen meanwhile. */
export type TokenSource = () => HeldTokens;

/**
 * The endpoints of the account service, signed in with the tokens `tokens`
 * gives; a sign-in's reply and every refresh are kept through it.
 */
export function createAccountClient(tokens: TokenSource) {
  // -------------------------------------------------------------------------
  // Tokens

  function isTokenExpiring(now = Date.now()): boolean {
    const expiresAt = tokens().tokenExpiresAt;
    return expiresAt !== null && expiresAt - now <= TOKEN_REFRESH_MARGIN_MS;
  }

  function applyAuthResult(reply: AuthResult): void {
    tokens().setAuth(
      reply.access_token,
      reply.refresh_token,
      reply.user ?? null,
      lifetime(reply.expires_in),
    );
  }

  function applyRefreshResult(reply: AuthResult): void {
    const state = tokens();
    state.setAuth(reply.access_token, reply.refresh_token, state.user, lifetime(reply.expires_in));
  }

  // The running refresh and the refresh token it was started with.
  let refreshing: { refreshToken: string; outcome: Promise<string> } | null = null;

  /**
   * Single flight: every caller during one refresh shares its outcome. A caller
   * that holds another refresh token (someone signed in meanwhile) never shares
   * the old account's refresh: it would be handed that account's new token.
   */
  function refreshAccessToken(baseUrl?: string | null): Promise<string> {
    const refreshToken = tokens().refreshToken;
    if (!refreshToken) return Promise.reject(new ApiError("登录已过期，请重新登录", 401));
    if (refreshing?.refreshToken === refreshToken) return refreshing.outcome;
    const outcome = (async () => {
      try {
        const reply = await apiRequest<AuthResult>("/auth/refresh", {
          method: "POST",
          body: { refresh_token: refreshToken },
          baseUrl,
        });
        // A sign-in that happened meanwhile is not overwritten by the old account's tokens.
        if (tokens().refreshToken === refreshToken) applyRefreshResult(reply);
        return reply.access_token;
      } catch (err) {
        if (tokens().refreshToken === refreshToken) tokens().logout();
        throw err;
      } finally {
        // Only this refresh's entry is removed: a later sign-in may have started its own.
        if (refreshing?.refreshToken === refreshToken) refreshing = null;
      }
    })();
    refreshing = { refreshToken, outcome };
    return outcome;
  }

  async function ensureFreshToken(baseUrl?: string | null): Promise<string | null> {
    const { token, refreshToken } = tokens();
    if (token && refreshToken && isTokenExpiring()) return refreshAccessToken(baseUrl);
    return token;
  }

  /**
   * A request with the stored access token, refreshed first when it is about to
   * expire, and sent once more after a 401. Paths below "/auth/" carry no stored
   * token and never refresh, so a stale sign-in cannot break a new one.
   */
  async function authedRequest<T = unknown>(
    path: string,
    options: RequestOptions = {},
  ): Promise<T> {
    const token =
      options.token !== undefined && options.token !== null
        ? options.token
        : isAuthPath(path)
          ? null
          : await ensureFreshToken(options.baseUrl);
    try {
      return await apiRequest<T>(path, { ...options, token });
    } catch (err) {
      if (
        err instanceof ApiError &&
        err.status === 401 &&
        !isAuthPath(path) &&
        tokens().refreshToken
      ) {
        const fresh = await refreshAccessToken(options.baseUrl);
        return apiRequest<T>(path, { ...options, token: fresh });
      }
      throw err;
    }
  }

  // -------------------------------------------------------------------------
  // Endpoints

  const login = (email: string, password: string) =>
    authedRequest<AuthResult>("/auth/login", { method: "POST", body: { email, password } });

  const sendVerifyCode = (email: string) =>
    authedRequest("/auth/send-verify-code", {
      method: "POST",
      body: { email: email.trim() },
    }).then(readVerifyCodeSent);

  const register = (
    email: string,
    password: string,
    username: string,
    options: RegisterOptions = {},
  ) =>
    authedRequest<AuthResult>("/auth/register", {
      method: "POST",
      body: registerPayload(email, password, username, options),
    });

  const getProfile = () => authedRequest("/user/profile").then(objectOrNull<UserRecord>);

  const getAffiliate = () => authedRequest("/user/aff").then(readAffiliate);

  const listApiKeys = (page = 1, pageSize = 20) =>
    authedRequest(`/keys?page=${page}&page_size=${pageSize}`).then(readKeyList);

  const createApiKey = (name: string, groupId?: number | null) =>
    authedRequest<unknown>("/keys", {
      method: "POST",
      body: groupId === undefined || groupId === null ? { name } : { name, group_id: groupId },
    });

  const deleteApiKey = (id: number | string) =>
    authedRequest<unknown>("/keys/" + encodeURIComponent(String(id)), { method: "DELETE" });

  const getDashboardStats = () =>
    authedRequest("/usage/dashboard/stats").then(objectOrNull<UsageStats>);

  const listAvailableGroups = () => authedRequest("/groups/available").then(readGroups);

  const redeemCode = (code: string) =>
    authedRequest("/redeem", { method: "POST", body: { code } }).then(readRedeemResult);

  /** The models an API key may use; without a key, the first active key of the account. */
  async function fetchModelsForKey(apiKey?: string | null): Promise<ModelEntry[]> {
    await ensureFreshToken();
    let key = apiKey ?? null;
    if (!key) {
      const list = await listApiKeys(1, 20);
      key = list.items.find((k) => k.status === "active")?.key ?? null;
      if (!key) return [];
    }
    const response = await pluginFetch(resolveBaseUrl() + "/v1/models", {
      method: "GET",
      headers: { Authorization: "Bearer " + key },
    });
    const result = await parseApiEnvelope<unknown>(response);
    if (!isObject(result) || !Array.isArray(result.data)) return [];
    return result.data.map((item: unknown) => {
      const entry = isObject(item) ? item : {};
      const id = text(entry.id);
      const display = text(entry.display_name);
      return { name: id || display, display_name: display || id };
    });
  }

  return {
    applyAuthResult,
    login,
    sendVerifyCode,
    register,
    getProfile,
    getAffiliate,
    listApiKeys,
    createApiKey,
    deleteApiKey,
    getDashboardStats,
    listAvailableGroups,
    redeemCode,
    fetchModelsForKey,
  };
}
