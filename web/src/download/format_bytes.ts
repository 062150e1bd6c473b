import { en, type Messages } from "../i18n/en";

// Byte counts as short texts with binary units: 1536 -> "1.5 KB".

const UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatBytes(bytes: number, decimals = 1): string {
  if (!bytes) return "0 B";
  // Below 1 byte or beyond the last unit the index is clamped, so the text keeps a unit.
  const index = Math.min(Math.max(Math.floor(Math.log(bytes) / Math.log(1024)), 0), UNITS.length - 1);
  const value = parseFloat((bytes / Math.pow(1024, index)).toFixed(decimals));
  return `${value} ${UNITS[index]}`;
}

/** The caption under the meter: only while downloading, e.g. "HD map · 820.3 KB/s". */
export function speedCaption(state: string, phase: string, speed: number, text: Pick<Messages, "hdMapPrefix"> = en): string | null {
  if (state !== "downloading") return null;
  return `${phase === "hdmap" ? text.hdMapPrefix : ""}${formatBytes(speed)}/s`;
}
