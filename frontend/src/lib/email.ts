import { SETTINGS } from "./settings";

/** Mail-domain suffixes of the registration picker; the first is the default. */
export const MAIL_DOMAINS: readonly string[] = SETTINGS.mailDomains;

export function emailLocalPart(text: string): string {
  const trimmed = text.trim();
  const at = trimmed.indexOf("@");
  return at >= 0 ? trimmed.slice(0, at) : trimmed;
}

export function composeEmail(text: string, suffix: string): string {
  return emailLocalPart(text) + suffix;
}

export function splitEmail(text: string, defaultSuffix: string): { local: string; domain: string } {
  const trimmed = text.trim();
  const at = trimmed.indexOf("@");
  if (at < 0) return { local: trimmed, domain: defaultSuffix };
  const suffix = trimmed.slice(at).toLowerCase();
  return {
    local: trimmed.slice(0, at),
    domain: MAIL_DOMAINS.includes(suffix) ? suffix : defaultSuffix,
  };
}
