import { Bot, Code2, RefreshCw, SquareTerminal, type LucideIcon } from "lucide-react";
import { useEffect, useState } from "react";
import { StatusLine } from "../../components/StatusLine";
import { STATUS_CLEAR_MS, useStatusLine } from "../../hooks/useStatusLine";
import type { ApiKeyRecord, ModelEntry } from "../../lib/account";
import { applyAgentConfig, clearAgentConfig, hostErrorText } from "../../lib/host";
import { accountDataStore, useAccountData } from "../../stores/accountDataStore";
import { useAppStore } from "../../stores/appStore";
import { useAuthStore } from "../../stores/authStore";
import { envStore, useEnvStore } from "../../stores/envStore";

export type ConfigurableAgent = "claude" | "codex" | "opencode";

export const CONFIGURABLE_AGENTS: readonly {
  key: ConfigurableAgent;
  label: string;
  icon: LucideIcon;
}[] = [
  { key: "claude", label: "Claude Code", icon: Bot },
  { key: "codex", label: "Codex", icon: Code2 },
  { key: "opencode", label: "OpenCode", icon: SquareTerminal },
];

export interface AgentSelection {
  /** The chosen key's `id` as text; empty for none. */
  apiKeyId: string;
  /** The chosen model's `name`; empty for none. */
  model: string;
}

const NO_SELECTION: AgentSelection = { apiKeyId: "", model: "" };

export function keyOptionText(record: ApiKeyRecord): string {
  return `${record.name} (${String(record.key ?? "").slice(0, 8)}...)`;
}

export function keyPlaceholder(signedIn: boolean, apiKeys: ApiKeyRecord[] | null): string {
  if (!signedIn) return "请先登录";
  if (!apiKeys || apiKeys.length === 0) return "暂无可用 Key，请先创建";
  return "选择 API Key";
}

export function modelPlaceholder(
  signedIn: boolean,
  apiKeyId: string,
  models: ModelEntry[] | undefined,
): string {
  if (!signedIn) return "请先登录";
  if (!apiKeyId) return "请先选择 API Key";
  if (!models) return "模型缓存中...";
  if (models.length === 0) return "暂无可用模型";
  return "选择模型";
}

const selectClass = "h-9 w-full min-w-0 border border-gray-200 bg-white px-2 text-sm";

interface CardProps {
  agent: (typeof CONFIGURABLE_AGENTS)[number];
  selection: AgentSelection;
  signedIn: boolean;
  busy: boolean;
  onSelect: (next: AgentSelection) => void;
  onApply: () => void;
  onClear: () => void;
}

function AgentCard({ agent, selection, signedIn, busy, onSelect, onApply, onClear }: CardProps) {
  const apiKeys = useAccountData((s) => s.apiKeys);
  const modelsByKey = useAccountData((s) => s.modelsByKey);
  const models: ModelEntry[] | undefined = selection.apiKeyId
    ? modelsByKey[selection.apiKeyId]
    : undefined;
  const keyText = keyPlaceholder(signedIn, apiKeys);
  const modelText = modelPlaceholder(signedIn, selection.apiKeyId, models);
  const Icon = agent.icon;
  const keyId = `agent-config-${agent.key}-key`;
  const modelId = `agent-config-${agent.key}-model`;

  function chooseKey(apiKeyId: string) {
    const list = apiKeyId ? modelsByKey[apiKeyId] : undefined;
    const only = list && list.length === 1 ? list[0]!.name : "";
    onSelect({ apiKeyId, model: only });
  }

  return (
    <section
      data-agent={agent.key}
      className="space-y-4 rounded-2xl border border-gray-200 bg-white p-4"
    >
      <div className="flex items-center gap-3">
        <span className="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg bg-[var(--aion-primary-soft)] text-[var(--aion-primary)]">
          <Icon size={18} strokeWidth={2.2} />
        </span>
        <h2 className="min-w-0 flex-1 truncate text-base font-semibold">{agent.label}</h2>
        <span className="rounded-full bg-emerald-50 px-2.5 py-0.5 text-xs font-medium text-emerald-700">
          已安装
        </span>
      </div>

      <div className="grid gap-3 sm:grid-cols-2">
        <div className="min-w-0 space-y-1">
          <label htmlFor={keyId} className="text-xs text-[var(--aion-text-secondary)]">
            API Key
          </label>
          <select
            id={keyId}
            value={selection.apiKeyId}
            disabled={!signedIn || !apiKeys || apiKeys.length === 0}
            onChange={(e) => chooseKey(e.target.value)}
            className={selectClass}
          >
            <option value="">{keyText}</option>
            {(apiKeys ?? []).map((record) => (
              <option key={record.id} value={String(record.id)}>
                {keyOptionText(record)}
              </option>
            ))}
          </select>
        </div>
        <div className="min-w-0 space-y-1">
          <label htmlFor={modelId} className="text-xs text-[var(--aion-text-secondary)]">
            模型
          </label>
          <select
            id={modelId}
            value={selection.model}
            disabled={modelText !== "选择模型"}
            onChange={(e) => onSelect({ ...selection, model: e.target.value })}
            className={selectClass}
          >
            <option value="">{modelText}</option>
            {(models ?? []).map((model) => (
              <option key={model.name} value={model.name}>
                {model.display_name || model.name}
              </option>
            ))}
          </select>
        </div>
      </div>

      <div className="flex flex-wrap gap-2">
        <button
          type="button"
          disabled={busy || !selection.apiKeyId || !selection.model}
          onClick={onApply}
          className="h-9 rounded-[10px] bg-emerald-600 px-4 text-sm font-medium text-white disabled:opacity-55"
        >
          {busy ? "应用中..." : "应用配置"}
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={onClear}
          className="h-9 rounded-[10px] bg-red-50 px-4 text-sm font-medium text-red-600 hover:bg-red-100 disabled:opacity-55"
        >
          撤销配置
        </button>
      </div>
    </section>
  );
}

/** Applies an account key and model to each installed agent, or removes them. */
export function AgentConfigView() {
  const env = useEnvStore((s) => s.env);
  const envLoading = useEnvStore((s) => s.loading);
  const token = useAuthStore((s) => s.token);
  const baseUrl = useAppStore((s) => s.vantrelBaseUrl);
  const [selections, setSelections] = useState<Partial<Record<ConfigurableAgent, AgentSelection>>>(
    {},
  );
  const [busyAgent, setBusyAgent] = useState<ConfigurableAgent | null>(null);
  const [status, setStatus] = useStatusLine(STATUS_CLEAR_MS);

  useEffect(() => {
    envStore.getState().ensureChecked();
  }, []);

  useEffect(() => {
    if (!token || !baseUrl) return;
    const account = accountDataStore.getState();
    void account.ensureKeys();
    void account.ensureModelsByKey();
  }, [token, baseUrl]);

  const signedIn = Boolean(token);
  const installed = CONFIGURABLE_AGENTS.filter((a) => env?.[a.key]?.installed);

  function select(agent: ConfigurableAgent, next: AgentSelection) {
    setSelections((all) => ({ ...all, [agent]: next }));
  }

  async function apply(agent: (typeof CONFIGURABLE_AGENTS)[number]) {
    const selection = selections[agent.key] ?? NO_SELECTION;
    const record = (accountDataStore.getState().apiKeys ?? []).find(
      (k) => String(k.id) === selection.apiKeyId,
    );
    if (!record) {
      setStatus({ ok: false, text: "请选择一个 API Key" });
      return;
    }
    if (!selection.model) {
      setStatus({ ok: false, text: "请选择一个模型" });
      return;
    }
    setBusyAgent(agent.key);
    try {
      await applyAgentConfig(agent.key, String(record.key ?? ""), selection.model);
      setStatus({ ok: true, text: `${agent.label} 配置已应用` });
    } catch (err) {
      setStatus({ ok: false, text: hostErrorText(err) });
    } finally {
      setBusyAgent(null);
    }
  }

  async function clear(agent: (typeof CONFIGURABLE_AGENTS)[number]) {
    setBusyAgent(agent.key);
    try {
      await clearAgentConfig(agent.key);
      setStatus({ ok: true, text: `${agent.label} 配置已撤销` });
      setSelections((all) => {
        const rest = { ...all };
        delete rest[agent.key];
        return rest;
      });
    } catch (err) {
      setStatus({ ok: false, text: hostErrorText(err) });
    } finally {
      setBusyAgent(null);
    }
  }

  function refresh() {
    void envStore.getState().refresh();
    const account = accountDataStore.getState();
    void account.ensureKeys();
    void account.refreshModelsByKey();
  }

  return (
    <div className="space-y-4">
      <header className="flex flex-wrap items-start justify-between gap-3">
        <div className="min-w-0">
          <h1 className="text-xl font-semibold">Agent 配置</h1>
          <p className="mt-1 text-sm text-[var(--aion-text-secondary)]">
            为已安装的 Agent 配置 API Key 和模型
          </p>
        </div>
        <button
          type="button"
          disabled={envLoading}
          onClick={refresh}
          className="inline-flex h-9 items-center gap-1.5 rounded-[10px] border border-gray-200 bg-white px-3 text-sm font-medium whitespace-nowrap disabled:opacity-55"
        >
          <RefreshCw size={15} aria-hidden="true" />
          {envLoading ? "检测中..." : "刷新"}
        </button>
      </header>

      <StatusLine status={status} />

      {!signedIn && (
        <p className="rounded-xl border border-amber-200 bg-amber-50 px-4 py-3 text-sm text-amber-800">
          请先登录用户信息以获取 API Key 和模型列表
        </p>
      )}

      {installed.length === 0 ? (
        <p className="rounded-xl border border-dashed border-gray-300 px-4 py-6 text-center text-sm text-[var(--aion-text-secondary)]">
          未检测到已安装的 Agent，请先在「环境安装」页面安装
        </p>
      ) : (
        <div className="grid gap-4 xl:grid-cols-2">
          {installed.map((agent) => (
            <AgentCard
              key={agent.key}
              agent={agent}
              selection={selections[agent.key] ?? NO_SELECTION}
              signedIn={signedIn}
              busy={busyAgent === agent.key}
              onSelect={(next) => select(agent.key, next)}
              onApply={() => void apply(agent)}
              onClear={() => void clear(agent)}
            />
          ))}
        </div>
      )}
    </div>
  );
}
