// The account client: one function per endpoint, with the bearer tokens that a token source
// holds, refreshed when they are about to run out.

import { pluginFetch } from "../host";
import {
  apiRequest,
  isAuthPath,
  isObject,
  parseApiEnvelope,
  lifetime,
  objectOrNull,
  readAffiliate,
  readGroups,
  readKeyList,
  readRedeemResult,
  readVerifyCodeSent,
  registerPayload,
  text,
  type RegisterOptions,
  type RequestOptions,
} from "./envelope";
import {
  ApiError,
  resolveBaseUrl,
  TOKEN_REFRESH_MARGIN_MS,
  type AuthResult,
  type ModelEntry,
  type UsageStats,
  type UserRecord,
} from "./records";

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
