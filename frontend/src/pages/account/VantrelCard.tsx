import type { LucideIcon } from "lucide-react";
import type { ReactNode } from "react";

export function VantrelCard({
  icon: Icon,
  title,
  line,
  aside,
  children,
}: {
  icon: LucideIcon;
  title: ReactNode;
  line?: string;
  aside?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <section className="vantrel-card p-4 md:p-5">
      <header className="flex items-start gap-3">
        <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg bg-[var(--aion-primary-soft)] text-[var(--aion-primary)]">
          <Icon size={18} strokeWidth={2.2} />
        </span>
        <div className="min-w-0 flex-1">
          <h2 className="text-base font-semibold">{title}</h2>
          {line && <p className="mt-0.5 text-xs text-[var(--aion-text-secondary)]">{line}</p>}
        </div>
        {aside}
      </header>
      {children !== undefined && <div className="mt-4">{children}</div>}
    </section>
  );
}
