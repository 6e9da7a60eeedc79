import { CircleCheck, Download, Server, ShieldCheck, Wrench } from "lucide-react";
import { Link } from "react-router";
import { countMissingRequiredSoftware, hasAnyAgent } from "../../lib/helpers";
import { useEnvStore } from "../../stores/envStore";
import { DashCard, Pill, SectionHeader } from "./ui";
import { updateCardView, type UpdateCardAction, type UpdateCardSource } from "./updateCard";

export const READINESS_ITEMS = 3;

interface EnvCardState {
  ready: boolean;
  text: string;
}

/** Cards 1 and 2 read the environment report the same way. */
export function useEnvCards(): { environment: EnvCardState; agents: EnvCardState } {
  const env = useEnvStore((s) => s.env);
  const error = useEnvStore((s) => s.error);
  if (error || !env) {
    const text = error ? "检测失败" : "正在检测...";
    return { environment: { ready: false, text }, agents: { ready: false, text } };
  }
  const missing = countMissingRequiredSoftware(env);
  const anyAgent = hasAnyAgent(env);
  return {
    environment: {
      ready: missing === 0,
      text: missing === 0 ? "必需环境已就绪" : `有 ${missing} 个必需项未安装`,
    },
    agents: { ready: anyAgent, text: anyAgent ? "至少一个 Agent 已安装" : "未安装任何 Agent" },
  };
}

function ReadyBadge({ ready }: { ready: boolean }) {
  return <Pill tone={ready ? "green" : "grey"}>{ready ? "就绪" : "待处理"}</Pill>;
}

export function StatusSection({
  signedIn,
  update,
  runningVersion,
  onUpdateAction,
}: {
  signedIn: boolean;
  update: UpdateCardSource;
  runningVersion: string | null;
  onUpdateAction: (action: UpdateCardAction) => void;
}) {
  const { environment, agents } = useEnvCards();
  const card = updateCardView(update, runningVersion);
  const readyCount = [environment.ready, agents.ready, signedIn].filter(Boolean).length;
  const allReady = readyCount === READINESS_ITEMS;

  return (
    <section aria-label="系统状态" className="space-y-3">
      <SectionHeader
        icon={ShieldCheck}
        title="系统状态"
        aside={
          <span
            className={`text-sm font-medium ${allReady ? "text-[var(--aion-primary-hover)]" : "text-amber-600"}`}
          >
            {allReady ? "全部可用" : "存在待处理项"}
          </span>
        }
      />
      <div className="grid grid-cols-1 gap-3 md:grid-cols-2 xl:grid-cols-4">
        <DashCard icon={Wrench} title="开发环境" aside={<ReadyBadge ready={environment.ready} />}>
          <p className="flex-1 text-sm text-[var(--aion-text-secondary)]">{environment.text}</p>
          <Link
            to="/environment"
            className="mt-3 inline-flex h-8 w-full items-center justify-center rounded-[10px] border border-[#24b36b40] bg-[var(--aion-primary-soft)] text-sm font-medium text-[var(--aion-primary-hover)] hover:bg-[#d6f2e2]"
          >
            查看详情
          </Link>
        </DashCard>

        <DashCard icon={Server} title="Agent配置" aside={<ReadyBadge ready={agents.ready} />}>
          <p className="text-sm text-[var(--aion-text-secondary)]">{agents.text}</p>
        </DashCard>

        <DashCard
          icon={Download}
          title="客户端更新"
          attention={!card.ready}
          aside={<Pill tone={card.ready ? "green" : "amber"}>{card.badge}</Pill>}
        >
          <p className="text-sm text-[var(--aion-text-secondary)]">{card.text}</p>
          {card.error && (
            <p className="mt-1 line-clamp-2 text-xs break-all text-red-600">{card.error}</p>
          )}
          {card.detail && (
            <p className="mt-1 text-xs text-[var(--aion-text-tertiary)]">{card.detail}</p>
          )}
          <div className="flex-1" />
          <button
            type="button"
            disabled={card.action === null}
            onClick={() => card.action && onUpdateAction(card.action)}
            className="mt-3 inline-flex h-8 w-full items-center justify-center border bg-white text-sm font-medium disabled:opacity-55"
          >
            {card.button}
          </button>
        </DashCard>

        <DashCard
          icon={CircleCheck}
          title="就绪度"
          aside={<Pill tone={allReady ? "green" : "grey"}>{allReady ? "全部可用" : "待处理"}</Pill>}
        >
          <p data-testid="readiness" className="flex items-baseline gap-1 text-sm">
            <span className="text-3xl font-semibold">{readyCount}</span>
            <span className="text-[var(--aion-text-secondary)]">/ {READINESS_ITEMS} 项</span>
            {!signedIn && <span className="ml-2 text-amber-600">用户未登录</span>}
          </p>
          <div
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={READINESS_ITEMS}
            aria-valuenow={readyCount}
            className="mt-3 h-2 overflow-hidden rounded-full bg-[var(--aion-bg-3)]"
          >
            <div
              className="h-full rounded-full bg-[var(--aion-primary)]"
              style={{ width: `${(readyCount / READINESS_ITEMS) * 100}%` }}
            />
          </div>
        </DashCard>
      </div>
    </section>
  );
}
