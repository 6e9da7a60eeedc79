import type { Status } from "../hooks/useStatusLine";

/** The inline result of an action: green for success, red for failure. */
export function StatusLine({
  status,
  className = "",
}: {
  status: Status | null;
  className?: string;
}) {
  if (!status) return null;
  return (
    <p
      role="status"
      className={`text-sm ${status.ok ? "text-emerald-600" : "text-red-600"} ${className}`}
    >
      {status.text}
    </p>
  );
}
