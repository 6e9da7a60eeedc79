import type { Server } from "node:http";

export const VERIFY_CODE: string;
export const GROUPS: Array<{ id: number; name: string }>;

export interface FakeSwitches {
  nonJson: string[];
  failCode: Record<string, { code: number; message?: string }>;
  http500Code0: string[];
  unauthorized: Record<string, number>;
  refreshDelayMs: number;
  refreshFails: boolean;
  tokenTtlSeconds: number;
  countdown: number | null;
  groups: Array<{ id: number; name: string }> | null;
  skillPackages: Record<string, { url: string; size: number; sha256: string | null }>;
}

export const DEFAULT_SWITCHES: FakeSwitches;

export interface SeenRequest {
  method: string;
  path: string;
  query: string;
  authorization: string | null;
  contentType: string | null;
  body: Record<string, unknown>;
}

export interface SeedUser {
  email: string;
  password: string;
  username?: string;
  balance?: unknown;
  stats?: Record<string, unknown>;
  aff_code?: string;
}

export interface FakeAccountService {
  server: Server;
  requests: SeenRequest[];
  reset(): void;
  seed(user: SeedUser): Record<string, unknown>;
  readonly switches: FakeSwitches;
  setSwitches(values: Partial<FakeSwitches>): FakeSwitches;
  expireAccessTokens(): void;
  codes(): Record<string, string>;
  listen(port?: number): Promise<number>;
  close(): Promise<void>;
}

export function createFakeAccountService(): FakeAccountService;
