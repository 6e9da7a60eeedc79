import { RESULT_LINE_TONES, resultLineKind } from "../../lib/resultLines";

/** The lines of the last batch operation, each coloured by what happened to its task. */
export function ResultPanel({ lines, onClose }: { lines: string[]; onClose: () => void }) {
  return (
    <section className="space-y-2 rounded-2xl border border-gray-200 bg-white p-4">
      <div className="flex items-center justify-between gap-3">
        <h2 className="text-sm font-semibold">批量操作结果</h2>
        <button
          type="button"
          onClick={onClose}
          className="h-8 rounded-[10px] border border-gray-200 bg-white px-3 text-xs font-medium whitespace-nowrap"
        >
          关闭
        </button>
      </div>
      <ul className="space-y-1 font-mono text-xs break-all">
        {lines.map((line, i) => {
          const kind = resultLineKind(line);
          return (
            <li key={i} data-kind={kind} className={RESULT_LINE_TONES[kind]}>
              {line}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
