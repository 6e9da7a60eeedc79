export interface MirrorSetting {
  label: string;
  url: string;
  domestic: boolean;
}

export interface CorvelSettings {
  serviceOrigin: string;
  shopPageUrl: string;
  mailDomains: string[];
  updatePubkey: string;
  installerMirrorOrigin: string;
  npmMirrors: MirrorSetting[];
  pipMirrors: MirrorSetting[];
}

export const SETTINGS: CorvelSettings = __CORVEL_SETTINGS__;

/** Origin of the account service (also serves the update feed and the skill catalogue). */
export const SERVICE_ORIGIN: string = SETTINGS.serviceOrigin;
