import type { EnvProgressStage } from "../../stores/envStore";

/** Pill with a dot: green "已安装" or grey "未安装". */
export function InstallStatusBadge({ installed }: { installed: boolean }) {
  return (
    <span
      className={`inline-flex items-center gap-1.5 rounded-full px-2.5 py-0.5 text-xs font-medium whitespace-nowrap ${
        installed ? "bg-emerald-50 text-emerald-700" : "bg-gray-100 text-gray-500"
      }`}
    >
      <span
        aria-hidden="true"
        className={`h-1.5 w-1.5 rounded-full ${installed ? "bg-emerald-500" : "bg-gray-400"}`}
      />
      {installed ? "已安装" : "未安装"}
    </span>
  );
}

const STAGE_WORDS: Record<EnvProgressStage, string> = {
  downloading: "下载中",
  installing: "安装中",
  done: "完成",
  error: "失败",
};

const BAR_COLOURS: Record<EnvProgressStage, string> = {
  downloading: "bg-emerald-500",
  installing: "bg-amber-500",
  done: "bg-emerald-500",
  error: "bg-red-500",
};

/** The label, the stage word (with the percent while it runs) and a filled bar. */
export function InstallProgressBar({
  stage,
  percent,
  label,
}: {
  stage: EnvProgressStage;
  percent: number;
  label: string;
}) {
  const shown = Math.min(100, Math.max(0, percent));
  const running = stage === "downloading" || stage === "installing";
  return (
    <div className="space-y-1.5 rounded-xl border border-gray-200 bg-white px-4 py-3">
      <div className="flex items-center justify-between gap-3 text-sm">
        <span className="min-w-0 truncate">{label}</span>
        <span className="shrink-0 text-[var(--aion-text-secondary)]">
          {STAGE_WORDS[stage]}
          {running ? ` ${shown}%` : ""}
        </span>
      </div>
      <div
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={shown}
        className="h-2 overflow-hidden rounded-full bg-gray-100"
      >
        <div
          className={`h-full rounded-full transition-[width] duration-300 ${BAR_COLOURS[stage]}`}
          style={{ width: `${shown}%` }}
        />
      </div>
    </div>
  );
}
