// The page-side settings file "settings.json": its two switches, the language and the launcher update put off
// with "Later", and the values that stand for absent ones.

import { isLanguageChoice, type LanguageChoice } from "../i18n/catalog";
import { loadStore } from "../native/bridge";

export const SETTINGS_FILE = "settings.json";

export type SettingKey = "autoPlay" | "closeOnLaunch";
const LANGUAGE_KEY = "language";

export const SETTING_DEFAULTS: Record<SettingKey, boolean> = {
  autoPlay: false,
  closeOnLaunch: true,
};

/** Reads one setting afresh; an absent or non-boolean value gives the default, a failing store rejects. */
export async function readSetting(key: SettingKey): Promise<boolean> {
  const store = await loadStore(SETTINGS_FILE, { autoSave: true });
  const value = await store.get<unknown>(key);
  return typeof value === "boolean" ? value : SETTING_DEFAULTS[key];
}

export async function writeSetting(key: SettingKey, value: boolean): Promise<void> {
  const store = await loadStore(SETTINGS_FILE, { autoSave: true });
  await store.set(key, value);
}

const LATER_KEY = "launcherUpdateLater";

/** The launcher version the player put off with "Later"; null when none (or unreadable). */
export async function readPostponedUpdate(): Promise<string | null> {
  const store = await loadStore(SETTINGS_FILE, { autoSave: true });
  const value = await store.get<unknown>(LATER_KEY);
  return typeof value === "string" ? value : null;
}

export async function writePostponedUpdate(version: string): Promise<void> {
  const store = await loadStore(SETTINGS_FILE, { autoSave: true });
  await store.set(LATER_KEY, version);
}

/** The stored language choice; "system" when absent, unknown or unreadable. */
export async function readLanguageChoice(): Promise<LanguageChoice> {
  try {
    const store = await loadStore(SETTINGS_FILE, { autoSave: true });
    const value = await store.get<unknown>(LANGUAGE_KEY);
    return isLanguageChoice(value) ? value : "system";
  } catch {
    return "system";
  }
}

export async function writeLanguageChoice(choice: LanguageChoice): Promise<void> {
  const store = await loadStore(SETTINGS_FILE, { autoSave: true });
  await store.set(LANGUAGE_KEY, choice);
}
