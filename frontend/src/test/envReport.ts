// Environment reports for tests: every key of the report, the named tools installed.
import type { EnvironmentReport, SoftwareStatus } from "../lib/host";

export const REPORT_KEYS = [
  "git",
  "git_bash",
  "node",
  "npm",
  "pnpm",
  "python",
  "pip",
  "uv",
  "claude",
  "codex",
  "opencode",
] as const;

/** Installed tools get version "1.0.0" (or the one in `versions`) and a path under /usr/bin. */
export function makeReport(
  installed: readonly string[],
  versions: Record<string, string | null> = {},
): EnvironmentReport {
  const entries = REPORT_KEYS.map((name): [string, SoftwareStatus] => {
    const on = installed.includes(name);
    return [
      name,
      {
        name,
        installed: on,
        version: versions[name] ?? (on ? "1.0.0" : null),
        path: on ? `/usr/bin/${name}` : null,
      },
    ];
  });
  return Object.fromEntries(entries) as unknown as EnvironmentReport;
}
