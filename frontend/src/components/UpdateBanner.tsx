import { CircleAlert, CircleCheck, Download } from "lucide-react";
import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type ReactNode,
  type RefObject,
} from "react";
import {
  formatBytes,
  isMandatory,
  updateStore,
  useUpdateStore,
  type UpdateStage,
} from "../stores/updateStore";

export function progressText(downloadedBytes: number, totalBytes: number): string {
  if (totalBytes > 0) return `${formatBytes(downloadedBytes)} / ${formatBytes(totalBytes)}`;
  if (downloadedBytes > 0) return formatBytes(downloadedBytes);
  return "正在准备更新";
}

const BUTTON =
  "inline-flex h-8 items-center justify-center rounded-[10px] border px-3 text-sm font-medium whitespace-nowrap";
const PRIMARY_BUTTON = `${BUTTON} border-[var(--aion-primary)] bg-[var(--aion-primary)] text-white hover:bg-[var(--aion-primary-hover)]`;
const PLAIN_BUTTON = `${BUTTON} border-[var(--aion-border-1)] bg-white text-[var(--aion-text-primary)] hover:bg-[var(--aion-bg-2)]`;

/** Distance of the banner from the window's bottom edge (1 rem). */
const BANNER_OFFSET_PX = 16;

/** The custom property through which the page content keeps room for the banner. */
export const BANNER_SPACE_PROPERTY = "--aion-banner-space";

/**
 * While the banner shows, the document's root carries the height that the banner covers at
 * the bottom of the window, so that the content area can end above it.
 */
function useBannerSpace(ref: RefObject<HTMLElement | null>, shown: boolean) {
  useLayoutEffect(() => {
    const el = ref.current;
    if (!shown || !el) return;
    const root = document.documentElement.style;
    const measure = () => {
      const height = Math.ceil(el.getBoundingClientRect().height);
      root.setProperty(BANNER_SPACE_PROPERTY, `${height + BANNER_OFFSET_PX}px`);
    };
    measure();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(el);
    return () => {
      observer?.disconnect();
      root.removeProperty(BANNER_SPACE_PROPERTY);
    };
  }, [ref, shown]);
}

/** The update offer at the bottom of every page; its first render starts the run's one automatic check. */
export function UpdateBanner() {
  const update = useUpdateStore((s) => s.update);
  const stage = useUpdateStore((s) => s.stage);
  const downloadedBytes = useUpdateStore((s) => s.downloadedBytes);
  const totalBytes = useUpdateStore((s) => s.totalBytes);
  const errorMessage = useUpdateStore((s) => s.errorMessage);
  const started = useRef(false);
  const region = useRef<HTMLDivElement>(null);
  // Closing the banner while it downloads hides it, and the download goes on; the next
  // stage (ready, or a failure) shows it again.
  const [closedStage, setClosedStage] = useState<UpdateStage | null>(null);
  if (closedStage !== null && closedStage !== stage) setClosedStage(null);
  const shown = !!update && stage !== "idle" && stage !== "available" && closedStage !== stage;
  useBannerSpace(region, shown);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void updateStore.getState().checkForUpdate();
  }, []);

  if (!shown || !update) return null;

  const actions = updateStore.getState();
  const mandatory = isMandatory(update);
  let title: string;
  let detail: ReactNode = null;
  let buttons: ReactNode = null;
  switch (stage) {
    case "downloading":
      title = "正在后台下载 V" + update.version;
      detail = progressText(downloadedBytes, totalBytes);
      buttons = (
        <button type="button" className={PLAIN_BUTTON} onClick={() => setClosedStage(stage)}>
          关闭
        </button>
      );
      break;
    case "ready":
      title = "新版本 V" + update.version + " 已准备好";
      detail = mandatory
        ? "这是必要更新。立即更新会重启应用；稍后则在下次启动时继续提示。"
        : "立即更新会重启应用；稍后则在下次启动时继续提示。";
      buttons = (
        <>
          <button
            type="button"
            className={PRIMARY_BUTTON}
            onClick={() => void actions.installNow()}
          >
            立即重启更新
          </button>
          <button type="button" className={PLAIN_BUTTON} onClick={actions.installLater}>
            稍后
          </button>
          {!mandatory && (
            <button type="button" className={PLAIN_BUTTON} onClick={actions.skipVersion}>
              跳过此版本
            </button>
          )}
        </>
      );
      break;
    case "installing":
      title = "正在安装更新";
      break;
    case "error":
      title = "自动更新失败，V" + update.version + " 仍可下载";
      detail = errorMessage ? <span className="text-red-600">{errorMessage}</span> : null;
      buttons = (
        <button type="button" className={PLAIN_BUTTON} onClick={actions.dismiss}>
          关闭
        </button>
      );
      break;
  }

  const failed = stage === "error";
  const Icon = failed ? CircleAlert : stage === "ready" ? CircleCheck : Download;
  return (
    <div
      ref={region}
      role="region"
      aria-label="客户端更新"
      data-stage={stage}
      className="fixed inset-x-4 bottom-4 z-[1000] mx-auto flex max-w-[36rem] flex-col gap-3 rounded-2xl border border-[var(--aion-border-2)] bg-white p-4 shadow-2xl sm:flex-row sm:items-center"
    >
      <div className="flex min-w-0 flex-1 items-center gap-3">
        <div
          data-testid="update-banner-icon"
          data-tone={failed ? "red" : "green"}
          className={`flex h-10 w-10 shrink-0 items-center justify-center rounded-xl ${
            failed
              ? "bg-[var(--aion-danger-soft)] text-red-600"
              : "bg-[var(--aion-primary-soft)] text-[var(--aion-primary-hover)]"
          }`}
        >
          <Icon size={20} aria-hidden="true" />
        </div>
        <div className="min-w-0">
          <p className="text-sm font-semibold text-[var(--aion-text-primary)]">{title}</p>
          {detail !== null && (
            <p className="mt-0.5 text-xs break-all text-[var(--aion-text-secondary)]">{detail}</p>
          )}
        </div>
      </div>
      {buttons && <div className="flex shrink-0 flex-wrap gap-2">{buttons}</div>}
    </div>
  );
}
