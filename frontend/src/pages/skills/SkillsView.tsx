import { Boxes, Download, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { FolderPicker } from "../../components/FolderPicker";
import { hostErrorText, installSkillPackage } from "../../lib/host";
import {
  fetchSkillCatalogue,
  formatSkillSize,
  sortByName,
  type SkillCatalogueItem,
} from "./skills";

const SKILLS_INTRO =
  "选择项目目录后，将技能包安装到 .claude/skills、.codex/skills 和 .agents/skills，让不同 Agent 使用同一套技能。";

type SkillsStatus =
  | { kind: "idle" }
  | { kind: "loading"; id?: string }
  | { kind: "ok"; id: string; message: string }
  | { kind: "error"; message: string; id?: string };

function StatusText({ status }: { status: SkillsStatus }) {
  if (status.kind !== "ok" && status.kind !== "error") return null;
  return (
    <p
      role="status"
      className={`text-sm break-all ${status.kind === "ok" ? "text-emerald-600" : "text-red-600"}`}
    >
      {status.message}
    </p>
  );
}

interface SkillCardProps {
  item: SkillCatalogueItem;
  installing: boolean;
  /** The answer to this card's button, shown in the card. */
  status: SkillsStatus | null;
  onInstall: () => void;
}

function SkillCard({ item, installing, status, onInstall }: SkillCardProps) {
  const ref = useRef<HTMLElement>(null);
  // The answer appears under the button, which may stand at the window's lower edge.
  useEffect(() => {
    if (status) ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [status]);
  return (
    <article
      ref={ref}
      data-skill={String(item.id)}
      className="flex min-w-0 flex-col gap-2 rounded-2xl border border-gray-200 bg-white p-4"
    >
      <div className="flex items-center gap-2">
        <h2 className="min-w-0 flex-1 truncate text-base font-semibold">{item.name}</h2>
        <span className="rounded-full bg-[var(--aion-bg-3)] px-2 py-0.5 text-xs font-medium">
          ZIP
        </span>
      </div>
      <p className="text-xs text-[var(--aion-text-secondary)]">
        {`v${item.version} · ${formatSkillSize(item.size)}`}
      </p>
      <p className="flex-1 text-sm">{item.description}</p>
      <p className="truncate font-mono text-xs text-[var(--aion-text-tertiary)]">{item.file}</p>
      <button
        type="button"
        disabled={installing}
        onClick={onInstall}
        className="flex h-9 items-center justify-center gap-1.5 rounded-[10px] bg-[var(--aion-primary)] px-4 text-sm font-medium text-white disabled:opacity-55"
      >
        <Download size={15} />
        {installing ? "安装中..." : "下载并安装"}
      </button>
      {status && <StatusText status={status} />}
    </article>
  );
}

/** Lists the skill catalogue and installs a package into a project folder. */
export function SkillsView() {
  const [folder, setFolder] = useState("");
  const [items, setItems] = useState<SkillCatalogueItem[]>([]);
  const [status, setStatus] = useState<SkillsStatus>({ kind: "idle" });

  const readCatalogue = useCallback(async () => {
    setStatus({ kind: "loading" });
    try {
      setItems(await fetchSkillCatalogue());
      setStatus({ kind: "idle" });
    } catch (err) {
      setStatus({ kind: "error", message: `技能列表加载失败：${String(err)}` });
    }
  }, []);

  useEffect(() => {
    void readCatalogue();
  }, [readCatalogue]);

  async function install(item: SkillCatalogueItem) {
    const id = String(item.id);
    const projectPath = folder.trim();
    if (!projectPath) {
      setStatus({ kind: "error", id, message: "请先选择项目目录" });
      return;
    }
    setStatus({ kind: "loading", id });
    try {
      const result = await installSkillPackage(
        projectPath,
        item.url,
        item.sha256 || null,
        Array.isArray(item.install_dirs) ? item.install_dirs : null,
      );
      setStatus({ kind: "ok", id, message: `已安装到 ${result.install_dirs.join("、")}` });
    } catch (err) {
      setStatus({ kind: "error", id, message: hostErrorText(err) });
    }
  }

  const sorted = useMemo(() => sortByName(items), [items]);
  const readingCatalogue = status.kind === "loading" && status.id === undefined;
  const installingId = status.kind === "loading" ? status.id : undefined;
  const statusId = status.kind === "idle" ? undefined : status.id;
  // An install's answer stands in its card, in view of the button; others above the cards.
  const cardStatus = statusId !== undefined && sorted.some((item) => String(item.id) === statusId);

  return (
    <div className="space-y-4">
      <section className="space-y-4 rounded-2xl border border-gray-200 bg-white p-4">
        <div className="flex flex-wrap items-start justify-between gap-3">
          <div className="flex min-w-0 items-start gap-3">
            <span className="flex h-10 w-10 shrink-0 items-center justify-center rounded-xl bg-[var(--aion-primary-soft)] text-[var(--aion-primary)]">
              <Boxes size={20} strokeWidth={2.2} />
            </span>
            <div className="min-w-0">
              <h1 className="text-xl font-semibold">技能仓库</h1>
              <p className="mt-1 text-sm text-[var(--aion-text-secondary)]">{SKILLS_INTRO}</p>
            </div>
          </div>
          <button
            type="button"
            disabled={readingCatalogue}
            onClick={() => void readCatalogue()}
            className="flex h-9 items-center gap-1.5 rounded-[10px] border border-gray-200 bg-white px-3 text-sm font-medium disabled:opacity-55"
          >
            <RefreshCw size={15} className={readingCatalogue ? "animate-spin" : ""} />
            {readingCatalogue ? "刷新中..." : "刷新列表"}
          </button>
        </div>
        <FolderPicker
          value={folder}
          onChange={setFolder}
          label="项目目录"
          placeholder="选择要安装技能的项目目录"
        />
      </section>

      {!cardStatus && <StatusText status={status} />}

      {sorted.length > 0 && (
        <div className="grid gap-3 sm:grid-cols-2 xl:grid-cols-3">
          {sorted.map((item) => {
            const id = String(item.id);
            return (
              <SkillCard
                key={id}
                item={item}
                installing={installingId === id}
                status={statusId === id ? status : null}
                onInstall={() => void install(item)}
              />
            );
          })}
        </div>
      )}

      {!readingCatalogue && sorted.length === 0 && (
        <p className="text-sm text-[var(--aion-text-secondary)]">暂无可安装技能</p>
      )}
    </div>
  );
}
