import { SERVICE_ORIGIN } from "../../lib/settings";

/** The skill catalogue, served by the same origin as the update feed. */
export const SKILLS_CATALOGUE_URL = `${SERVICE_ORIGIN.replace(/\/+$/, "")}/api/skills`;

export interface SkillCatalogueItem {
  id: string;
  name: string;
  version: string;
  size: number;
  description: string;
  file: string;
  url: string;
  sha256?: string | null;
  install_dirs?: string[] | null;
}

const SIZE_UNITS = ["B", "KB", "MB", "GB"];

/** Bytes as "1.5 KB"; "Unknown size" for anything that is not a positive number. */
export function formatSkillSize(bytes: unknown): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes <= 0) return "Unknown size";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(unit === 0 ? 0 : 1)} ${SIZE_UNITS[unit]}`;
}

/** The `skills` list of a catalogue reply; any other shape gives no items. */
export function catalogueItems(reply: unknown): SkillCatalogueItem[] {
  const skills = (reply as { skills?: unknown } | null)?.skills;
  if (!Array.isArray(skills)) return [];
  // An entry that is not an object with a text name can be neither sorted nor shown.
  return skills.filter(
    (item): item is SkillCatalogueItem =>
      typeof item === "object" && item !== null && typeof item.name === "string",
  );
}

/** Sorted by name in the default collation of the web view's locale. */
export function sortByName(items: readonly SkillCatalogueItem[]): SkillCatalogueItem[] {
  return [...items].sort((a, b) => a.name.localeCompare(b.name));
}

/** Reads the catalogue with the page's own fetch. */
export async function fetchSkillCatalogue(): Promise<SkillCatalogueItem[]> {
  const response = await fetch(SKILLS_CATALOGUE_URL);
  if (!response.ok) throw new Error(`Skills service returned ${response.status}`);
  return catalogueItems(await response.json());
}
