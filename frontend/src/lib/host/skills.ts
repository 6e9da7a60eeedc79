// The host's skill packages.

import { readSkillInstallResult } from "./replies";
import { call } from "./transport";

export const installSkillPackage = (
  projectPath: string,
  packageUrl: string,
  sha256?: string | null,
  installDirs?: string[] | null,
) =>
  call(
    "install_skill_package",
    { projectPath, packageUrl, sha256: sha256 || null, installDirs: installDirs ?? null },
    readSkillInstallResult,
  );
