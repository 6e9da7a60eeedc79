import { Cpu } from "lucide-react";
import { useEffect } from "react";
import { accountDataStore, useAccountData } from "../../stores/accountDataStore";
import { VantrelCard } from "./VantrelCard";

export function ModelsView() {
  const apiKeys = useAccountData((s) => s.apiKeys);
  const modelsByKey = useAccountData((s) => s.modelsByKey);

  useEffect(() => {
    const account = accountDataStore.getState();
    void account.ensureKeys();
    void account.ensureModelsByKey();
  }, []);

  const active = (apiKeys ?? []).filter((k) => k.status === "active");
  const modelTotal = active.reduce((sum, k) => sum + (modelsByKey[String(k.id)]?.length ?? 0), 0);

  return (
    <VantrelCard
      icon={Cpu}
      title="可用模型"
      aside={
        <span className="shrink-0 rounded-full bg-emerald-50 px-2.5 py-1 text-xs text-emerald-700">
          {`${active.length} 个 Key / ${modelTotal} 个模型`}
        </span>
      }
    >
      {apiKeys === null ? (
        <p className="text-sm text-[var(--aion-text-secondary)]">加载中...</p>
      ) : active.length === 0 ? (
        <p className="text-sm text-[var(--aion-text-secondary)]">暂无可用 API Key，请先创建 Key</p>
      ) : (
        <div className="space-y-3">
          {active.map((key) => {
            const models = modelsByKey[String(key.id)];
            return (
              <section key={key.id} data-key-id={key.id} className="rounded-xl bg-gray-50 p-3">
                <header className="flex flex-wrap items-center gap-x-3 gap-y-1">
                  <span className="text-sm font-medium">{key.name}</span>
                  <span className="font-mono text-xs text-[var(--aion-text-secondary)]">
                    {key.key.slice(0, 8)}...
                  </span>
                  <span className="ml-auto rounded-full bg-gray-100 px-2 py-0.5 text-xs">
                    {models ? `${models.length} 个模型` : "缓存中"}
                  </span>
                </header>
                <div className="mt-2 text-sm">
                  {!models ? (
                    <p className="text-[var(--aion-text-secondary)]">正在缓存该 Key 的模型...</p>
                  ) : models.length === 0 ? (
                    <p className="text-[var(--aion-text-secondary)]">该 Key 暂无可用模型</p>
                  ) : (
                    <ul className="flex flex-wrap gap-1.5">
                      {models.map((m, i) => (
                        <li
                          key={`${m.name}-${i}`}
                          className="rounded-full border border-[var(--aion-border-2)] bg-white px-2.5 py-0.5 text-xs"
                        >
                          {m.display_name || m.name}
                        </li>
                      ))}
                    </ul>
                  )}
                </div>
              </section>
            );
          })}
        </div>
      )}
    </VantrelCard>
  );
}
