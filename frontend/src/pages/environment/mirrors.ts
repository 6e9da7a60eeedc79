import { SETTINGS, type MirrorSetting } from "../../lib/settings";

export type MirrorTool = "npm" | "pip" | "uv";

/** The tools in the order the one-click action sets them. */
export const MIRROR_TOOLS: readonly MirrorTool[] = ["npm", "pip", "uv"];

export interface MirrorPreset {
  label: string;
  url: string;
}

const presets = (list: MirrorSetting[]): MirrorPreset[] =>
  list.map(({ label, url }) => ({ label, url }));

/** The choices of the mirror dialog per tool, in display order; uv shares pip's. */
export const MIRROR_PRESETS: Record<MirrorTool, MirrorPreset[]> = {
  npm: presets(SETTINGS.npmMirrors),
  pip: presets(SETTINGS.pipMirrors),
  uv: presets(SETTINGS.pipMirrors),
};

function presetUrl(list: MirrorSetting[], label: string): string {
  const found = list.find((m) => m.label === label) ?? list.find((m) => m.domestic);
  return found?.url ?? "";
}

/** What the one-click domestic mirror action writes: the same texts as the presets. */
export const DOMESTIC_MIRRORS: Record<MirrorTool, string> = {
  npm: presetUrl(SETTINGS.npmMirrors, "淘宝镜像"),
  pip: presetUrl(SETTINGS.pipMirrors, "清华大学"),
  uv: presetUrl(SETTINGS.pipMirrors, "清华大学"),
};
