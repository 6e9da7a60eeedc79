// Environment reports for tests: every key of the report, the named tools installed.
import { SOFTWARE_KEYS, type EnvironmentReport } from "../lib/host/replies";

export const REPORT_KEYS = SOFTWARE_KEYS;

/** Installed tools get version "1.0.0" (or the one in `versions`) and a path under /usr/bin. */
export function makeReport(
  installed: readonly string[],
  versions: Record<string, string | null> = {},
): EnvironmentReport {
  const report = {} as EnvironmentReport;
  for (const name of REPORT_KEYS) {
    const on = installed.includes(name);
    report[name] = {
      name,
      installed: on,
      version: versions[name] ?? (on ? "1.0.0" : null),
      path: on ? `/usr/bin/${name}` : null,
    };
  }
  return report;
}
