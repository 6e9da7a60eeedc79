import { useId, useRef, useState } from "react";
import { StatusLine } from "../../components/StatusLine";
import { useDialogFocus } from "../../hooks/useDialogFocus";
import { hostErrorText } from "../../lib/host";
import { MIRROR_PRESETS, type MirrorTool } from "./mirrors";

export interface MirrorDialogProps {
  tool: MirrorTool;
  /** The tool's current mirror, or null when none is set. */
  current: string | null;
  onClose: () => void;
  /** Receives the chosen URL; the dialog waits for it and shows its failure. */
  onConfirm: (url: string) => Promise<void>;
}

type Choice = { kind: "preset"; url: string | null } | { kind: "custom" };

function initialChoice(tool: MirrorTool, current: string | null): [Choice, string] {
  if (current !== null && MIRROR_PRESETS[tool].some((p) => p.url === current)) {
    return [{ kind: "preset", url: current }, ""];
  }
  if (current) return [{ kind: "custom" }, current];
  return [{ kind: "preset", url: null }, ""];
}

/** Chooses a package mirror for one tool from its presets or a custom address. */
export function MirrorDialog({ tool, current, onClose, onConfirm }: MirrorDialogProps) {
  const [initial, initialText] = initialChoice(tool, current);
  const [choice, setChoice] = useState<Choice>(initial);
  const [customText, setCustomText] = useState(initialText);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const titleId = useId();
  const group = useId();
  const boxRef = useRef<HTMLDivElement>(null);
  useDialogFocus(boxRef, onClose);

  const chosenUrl = choice.kind === "preset" ? choice.url : customText.trim();
  const disabled = busy || !chosenUrl;

  async function confirm() {
    if (!chosenUrl) return;
    setBusy(true);
    setError(null);
    try {
      await onConfirm(chosenUrl);
    } catch (err) {
      // The answer to the dialog's own button stands in the dialog.
      setError(hostErrorText(err));
    } finally {
      setBusy(false);
    }
  }

  const optionClass = (active: boolean) =>
    `flex cursor-pointer items-center gap-3 rounded-xl border px-3 py-2 ${
      active ? "border-[var(--aion-primary)] bg-[var(--aion-primary-soft)]" : "border-gray-200"
    }`;

  return (
    <div className="fixed inset-0 z-40 flex items-center justify-center bg-slate-900/30 p-4">
      <div
        ref={boxRef}
        role="dialog"
        tabIndex={-1}
        aria-modal="true"
        aria-labelledby={titleId}
        className="flex max-h-full w-full max-w-lg flex-col gap-4 overflow-y-auto rounded-2xl border border-gray-200 bg-white p-5 shadow-[var(--aion-shadow-2)]"
      >
        <h2 id={titleId} className="text-base font-semibold">
          {`配置 ${tool} 镜像`}
        </h2>

        <div className="space-y-1">
          <div className="text-xs text-[var(--aion-text-secondary)]">当前镜像</div>
          <div className="truncate rounded-lg bg-gray-50 px-3 py-2 font-mono text-xs">
            {current ? current : "未配置"}
          </div>
        </div>

        <fieldset className="space-y-2">
          <legend className="mb-1 text-xs text-[var(--aion-text-secondary)]">选择镜像源</legend>
          {MIRROR_PRESETS[tool].map((preset) => {
            const active = choice.kind === "preset" && choice.url === preset.url;
            return (
              <label key={preset.url} className={optionClass(active)}>
                <input
                  type="radio"
                  name={group}
                  checked={active}
                  onChange={() => setChoice({ kind: "preset", url: preset.url })}
                  className="accent-[var(--aion-primary)]"
                />
                <span className="shrink-0 text-sm font-medium">{preset.label}</span>
                <span className="min-w-0 flex-1 truncate font-mono text-xs text-[var(--aion-text-secondary)]">
                  {preset.url}
                </span>
              </label>
            );
          })}
          <label className={optionClass(choice.kind === "custom")}>
            <input
              type="radio"
              name={group}
              checked={choice.kind === "custom"}
              onChange={() => setChoice({ kind: "custom" })}
              className="accent-[var(--aion-primary)]"
            />
            <span className="text-sm font-medium">自定义</span>
          </label>
          {choice.kind === "custom" && (
            <input
              type="text"
              aria-label="自定义镜像地址"
              placeholder="https://..."
              value={customText}
              onChange={(e) => setCustomText(e.target.value)}
              className="h-9 w-full border border-gray-200 px-3 font-mono text-sm"
            />
          )}
        </fieldset>

        <StatusLine
          status={error === null ? null : { ok: false, text: error }}
          className="break-all"
        />

        <div className="flex justify-end gap-2">
          <button
            type="button"
            onClick={onClose}
            className="h-9 rounded-[10px] border border-gray-200 bg-white px-4 text-sm"
          >
            取消
          </button>
          <button
            type="button"
            disabled={disabled}
            onClick={() => void confirm()}
            className="h-9 rounded-[10px] bg-emerald-600 px-4 text-sm font-medium text-white disabled:opacity-55"
          >
            {busy ? "配置中..." : "确认配置"}
          </button>
        </div>
      </div>
    </div>
  );
}
