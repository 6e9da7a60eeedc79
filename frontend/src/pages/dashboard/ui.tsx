import type { LucideIcon } from "lucide-react";
import type { ReactNode } from "react";
import type { PillTone } from "./quickKeys";

const PILL_TONES: Record<PillTone, string> = {
  green: "bg-[var(--aion-primary-soft)] text-[var(--aion-primary-hover)]",
  grey: "bg-[var(--aion-bg-3)] text-[var(--aion-text-secondary)]",
  amber: "bg-amber-50 text-amber-700",
  red: "bg-red-50 text-red-600",
};

export function Pill({
  tone,
  children,
  className = "",
}: {
  tone: PillTone;
  children: ReactNode;
  className?: string;
}) {
  return (
    <span
      data-tone={tone}
      className={`inline-flex shrink-0 items-center rounded-full px-2 py-0.5 text-xs font-medium whitespace-nowrap ${PILL_TONES[tone]} ${className}`}
    >
      {children}
    </span>
  );
}

/** A section heading with its icon, and an optional element on the right. */
export function SectionHeader({
  icon: Icon,
  title,
  aside,
}: {
  icon: LucideIcon;
  title: string;
  aside?: ReactNode;
}) {
  return (
    <header className="flex items-center justify-between gap-3">
      <h2 className="flex items-center gap-2 text-base font-semibold">
        <span className="flex h-8 w-8 items-center justify-center rounded-lg bg-[var(--aion-primary-soft)] text-[var(--aion-primary)]">
          <Icon size={17} strokeWidth={2.2} />
        </span>
        {title}
      </h2>
      {aside}
    </header>
  );
}

/** A card of the dashboard with an icon and a title; `attention` draws an amber border. */
export function DashCard({
  icon: Icon,
  title,
  aside,
  attention = false,
  className = "",
  children,
}: {
  icon?: LucideIcon;
  title: string;
  aside?: ReactNode;
  attention?: boolean;
  className?: string;
  children?: ReactNode;
}) {
  return (
    <article
      aria-label={title}
      className={`vantrel-card flex min-w-0 flex-col p-4 ${attention ? "border-amber-300!" : ""} ${className}`}
    >
      <header className="flex items-center justify-between gap-2">
        <h3 className="flex min-w-0 items-center gap-2 text-sm font-semibold">
          {Icon && (
            <Icon size={16} strokeWidth={2.2} className="shrink-0 text-[var(--aion-primary)]" />
          )}
          <span className="truncate">{title}</span>
        </h3>
        {aside}
      </header>
      <div className="mt-3 flex flex-1 flex-col">{children}</div>
    </article>
  );
}
