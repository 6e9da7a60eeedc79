export type UpdateStage = "idle" | "available" | "downloading" | "ready" | "installing" | "error";

/** What the update card reads of the update flow. */
export interface UpdateCardSource {
  update: { version: string } | null;
  stage: UpdateStage;
  errorMessage: string | null;
  checking: boolean;
}

export type UpdateCardAction = "checkForUpdate" | "downloadUpdate" | "installNow";

export interface UpdateCardView {
  badge: string;
  text: string;
  detail: string | null;
  button: string;
  /** null: the button is disabled. */
  action: UpdateCardAction | null;
  /** Only "no new version" counts as ready. */
  ready: boolean;
  /** The failure text under the text, or null. */
  error: string | null;
}

/** The update flow's state before anything is known about an update. */
export const NO_UPDATE_INFORMATION: UpdateCardSource = {
  update: null,
  stage: "idle",
  errorMessage: null,
  checking: false,
};

/** The card's content: the first case that applies. */
export function updateCardView(source: UpdateCardSource, runningVersion: string | null) {
  const error = source.stage === "error" && source.errorMessage ? source.errorMessage : null;
  const view = (
    badge: string,
    text: string,
    detail: string | null,
    button: string,
    action: UpdateCardAction | null,
  ): UpdateCardView => ({ badge, text, detail, button, action, ready: false, error });

  if (source.checking) return view("检测中", "正在检测新版本", null, "检测中...", null);
  if (source.update) {
    const text = "最新版本 V" + source.update.version;
    switch (source.stage) {
      case "ready":
        return view("有新版本", text, null, "立即重启更新", "installNow");
      case "downloading":
        return view("有新版本", text, "正在下载", "下载中...", null);
      case "installing":
        return view("有新版本", text, "正在安装", "安装中...", null);
      default:
        return view(
          "有新版本",
          text,
          source.stage === "error" ? "自动更新失败，可重新下载" : null,
          "下载更新",
          "downloadUpdate",
        );
    }
  }
  const current = runningVersion === null ? "检测中..." : "V" + runningVersion;
  return {
    ...view("无新版本", "当前版本 " + current, null, "检测更新", "checkForUpdate"),
    ready: true,
  };
}
