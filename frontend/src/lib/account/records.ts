// The account service's records as the pages use them, and its errors.

import { SERVICE_ORIGIN } from "../settings";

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
