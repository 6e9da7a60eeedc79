// What a line of a batch report, or of a batch of mirror settings, says happened to its task.

export type ResultLineKind = "ok" | "fail" | "skip" | "warn";

/** The host's text for a task that a batch left alone because it was already there. */
const ALREADY_AVAILABLE = ": already available";

const TAGS: ReadonlyArray<[string, ResultLineKind]> = [
  ["[FAIL]", "fail"],
  ["[WARN]", "warn"],
  ["[SKIP]", "skip"],
  ["[OK]", "ok"],
];

/** The kind of a result line: its tag, else a failure when it says "失败", else a success. */
export function resultLineKind(line: string): ResultLineKind {
  const tagged = TAGS.find(([tag]) => line.startsWith(tag));
  if (tagged) return tagged[1];
  return line.includes("失败") ? "fail" : "ok";
}

/** Text colour of each kind: only a success is green. */
export const RESULT_LINE_TONES: Record<ResultLineKind, string> = {
  ok: "text-emerald-600",
  fail: "text-red-600",
  warn: "text-amber-600",
  skip: "text-gray-500",
};

/** A batch failed when a task failed, or was skipped for any reason but being there already. */
export function batchEndedWithFailure(lines: readonly string[]): boolean {
  return lines.some((line) => {
    const kind = resultLineKind(line);
    return kind === "fail" || (kind === "skip" && !line.endsWith(ALREADY_AVAILABLE));
  });
}
