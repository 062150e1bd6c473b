// The download speed limit: the figure a player types in MB/s (1 MB = 1,000,000 bytes), where it is kept in
// "settings.json", and handing it to the native side, which holds every download to it.

import { invoke, loadStore } from "../native/bridge";
import { SETTINGS_FILE } from "./settings_store";

const LIMIT_KEY = "downloadLimit";

/** The figure a limit switched on starts with. */
export const DEFAULT_LIMIT_MBPS = 5;
export const MIN_LIMIT_MBPS = 0.1;
export const MAX_LIMIT_MBPS = 1000;

function inRange(value: number): boolean {
  return Number.isFinite(value) && value >= MIN_LIMIT_MBPS && value <= MAX_LIMIT_MBPS;
}

/**
 * A typed figure in MB/s: digits with a point as decimal separator ("2.5"), or a comma where the page's language
 * writes decimals so ("2,5"; in English "1,000" is a thousand, so a comma is refused there rather than misread),
 * blanks around it ignored, between MIN_LIMIT_MBPS and MAX_LIMIT_MBPS; null for anything else.
 */
export function parseLimitInput(text: string, commaDecimals: boolean): number | null {
  const trimmed = text.trim();
  if (!(commaDecimals ? /^\d+([.,]\d+)?$/ : /^\d+(\.\d+)?$/).test(trimmed)) return null;
  const value = Number(trimmed.replace(",", "."));
  return inRange(value) ? value : null;
}

/** Bytes a second for a figure in MB/s; 0 (no limit) for null. */
export function limitBytesPerSecond(mbps: number | null): number {
  return mbps === null ? 0 : Math.round(mbps * 1_000_000);
}

/** The stored limit in MB/s; null when off, absent, out of range or unreadable. */
export async function readDownloadLimit(): Promise<number | null> {
  try {
    const store = await loadStore(SETTINGS_FILE, { autoSave: true });
    const value = await store.get<unknown>(LIMIT_KEY);
    return typeof value === "number" && inRange(value) ? value : null;
  } catch {
    return null;
  }
}

/** Keeps the limit in MB/s, 0 for off. */
export async function writeDownloadLimit(mbps: number | null): Promise<void> {
  const store = await loadStore(SETTINGS_FILE, { autoSave: true });
  await store.set(LIMIT_KEY, mbps ?? 0);
}

/** Tells the native side the limit; it holds running downloads to it too. */
export function applyDownloadLimit(mbps: number | null): Promise<void> {
  return invoke<null>("set_download_limit", { bytesPerSecond: limitBytesPerSecond(mbps) }).then(() => undefined);
}

/** At start: the stored limit, handed to the native side (which starts without one). */
export async function applyStoredDownloadLimit(): Promise<void> {
  const stored = await readDownloadLimit();
  if (stored !== null) await applyDownloadLimit(stored);
}
