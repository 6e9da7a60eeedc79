import type { EnvironmentReport } from "./host";
import { SETTINGS } from "./settings";

export const REQUIRED_BASE_TOOLS = ["node", "npm"] as const;
export const AGENT_IDS = ["claude", "codex", "opencode"] as const;
export const DEFAULT_AGENT = "claude";

/** The model each dashboard key row applies. */
export const DEFAULT_MODELS = {
  claude: "claude-opus-4-7",
  codex: "gpt-5.5",
  image: "gpt-image-2",
} as const;

export const SHOP_PAGE_URL: string = SETTINGS.shopPageUrl;

type ReportLike = Partial<Record<keyof EnvironmentReport, { installed?: boolean } | null>>;

function isInstalled(report: ReportLike | null | undefined, id: string): boolean {
  return Boolean(
    (report as Record<string, { installed?: boolean } | null> | null)?.[id]?.installed,
  );
}

export function hasAnyAgent(report: ReportLike | null | undefined): boolean {
  return AGENT_IDS.some((id) => isInstalled(report, id));
}

export function missingRequiredSoftware(report: ReportLike | null | undefined): string[] {
  const missing: string[] = REQUIRED_BASE_TOOLS.filter((id) => !isInstalled(report, id));
  if (!hasAnyAgent(report)) missing.push(DEFAULT_AGENT);
  return missing;
}

export function countMissingRequiredSoftware(report: ReportLike | null | undefined): number {
  return missingRequiredSoftware(report).length;
}

/** Values from the service are coerced; anything that is not a finite number counts as 0. */
export function toNumber(value: unknown): number {
  if (typeof value === "number") return Number.isFinite(value) ? value : 0;
  if (typeof value === "string" && value.trim() !== "") {
    const n = Number(value);
    return Number.isFinite(n) ? n : 0;
  }
  return 0;
}

export function formatMoney(amount: unknown, decimals = 2): string {
  return "$" + toNumber(amount).toFixed(decimals);
}

export function formatCount(value: unknown): string {
  return toNumber(value).toLocaleString();
}

export function normalizeName(text: string | null | undefined): string {
  return (text ?? "").trim().toLowerCase();
}

export function usernameFromEmail(text: string): string {
  const trimmed = text.trim();
  const at = trimmed.indexOf("@");
  const local = at >= 0 ? trimmed.slice(0, at) : trimmed;
  return local || trimmed;
}

export type ActionVariant = "primary" | "use" | "copy" | "danger";

const ACTION_BASE =
  "inline-flex h-8 min-w-[72px] items-center justify-center gap-1 rounded-[10px] px-3 text-xs " +
  "font-medium whitespace-nowrap disabled:opacity-55";

const ACTION_LOOKS: Record<ActionVariant, [idle: string, active: string]> = {
  primary: ["bg-[#24b36b] text-white hover:bg-[#16965a]", "bg-[#24b36b] text-white"],
  use: ["bg-[#e9f8ef] text-[#16965a] hover:bg-[#d6f2e2]", "bg-[#24b36b] text-white"],
  copy: ["bg-amber-50 text-amber-700 hover:bg-amber-100", "bg-amber-500 text-white"],
  danger: ["bg-red-50 text-red-600 hover:bg-red-100", "bg-red-50 text-red-600 hover:bg-red-100"],
};

export function actionButtonClass(variant: ActionVariant, active = false): string {
  return `${ACTION_BASE} ${ACTION_LOOKS[variant][active ? 1 : 0]}`;
}
