import { localDecimal } from "../i18n/catalog";
import { en, type Messages } from "../i18n/en";

// Byte counts as short texts in decimal units, 1 KB = 1000 bytes: 1500 -> "1.5 KB" ("1,5 KB" where the page's
// language writes decimals so). Every size the player reads counts this way, the native disk-space message
// ("need 327 MB, 63 MB free") and the driver included.

const UNITS = ["B", "KB", "MB", "GB", "TB"];

/** The unit a positive byte count is told in: the largest whose value, rounded to `decimals`, is at least 1. */
function unitIndex(bytes: number, decimals: number): number {
  let index = Math.min(Math.max(Math.floor(Math.log10(bytes) / 3), 0), UNITS.length - 1);
  // 999,960 bytes round to "1000 KB": the next unit says it shorter.
  if (index < UNITS.length - 1 && parseFloat((bytes / Math.pow(1000, index)).toFixed(decimals)) >= 1000) index += 1;
  return index;
}

export function formatBytes(bytes: number, decimals = 1): string {
  if (!bytes) return "0 B";
  // Below 1 byte or beyond the last unit the index is clamped, so the text keeps a unit.
  const index = unitIndex(bytes, decimals);
  const value = parseFloat((bytes / Math.pow(1000, index)).toFixed(decimals));
  return `${localDecimal(String(value))} ${UNITS[index]}`;
}

/** A size with exactly `decimals` decimals kept, for a figure that must not change width: "1.0 GB". */
export function formatBytesFixed(bytes: number, decimals = 1): string {
  if (!bytes) return "0 B";
  const index = unitIndex(bytes, decimals);
  return `${localDecimal((bytes / Math.pow(1000, index)).toFixed(decimals))} ${UNITS[index]}`;
}

/** The caption under the meter: only while downloading, e.g. "HD map · 820.3 KB/s". */
export function speedCaption(state: string, phase: string, speed: number, text: Pick<Messages, "hdMapPrefix"> = en): string | null {
  if (state !== "downloading") return null;
  return `${phase === "hdmap" ? text.hdMapPrefix : ""}${formatBytes(speed)}/s`;
}
