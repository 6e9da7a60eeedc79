/** The text a page shows for a failure: an error's message, or plain text as it is. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  return String(error);
}

export function formatErrorDetails(error: unknown): string {
  if (typeof error !== "object" || error === null) return `message: ${String(error)}`;
  const e = error as Record<string, unknown>;
  const message = typeof e.message === "string" ? e.message : String(error);
  const lines = [`message: ${message}`];
  if (typeof e.name === "string" && e.name) lines.push(`name: ${e.name}`);
  if ("status" in e) lines.push(`status: ${String(e.status)}`);
  if ("code" in e) lines.push(`code: ${String(e.code)}`);
  if (typeof e.stack === "string" && e.stack) lines.push(`stack: ${e.stack}`);
  return lines.join("\n");
}

/** Blocking alert with a title, an empty line and the failure's details. */
export function showErrorAlert(title: string, error: unknown): void {
  window.alert(`${title}\n\n${formatErrorDetails(error)}`);
}
