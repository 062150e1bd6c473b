// Sorts the native side's failure texts into the kinds a player is told about, and the sentence for each.
// The native texts stay as they are; this module only reads them.

import { localDecimal } from "../i18n/catalog";
import { TEXTS } from "./player_texts";

export type FailureKind =
  | "no_connection"
  | "server_unavailable"
  | "disk_space"
  | "files_in_use"
  | "damaged_download"
  | "server_damaged"
  | "unsigned_content"
  | "another_launcher"
  | "paused"
  | "game_running"
  | "pending_update"
  | "client_missing"
  | "launch_failed"
  | "unknown";

export const PAUSED_TEXT = "Download paused";
// The server sent the same damaged bytes again: retrying now would fetch them once more.
export const SERVER_DAMAGED_PREFIX = "The server keeps sending damaged data: ";
// The start of a refusal of the manifest's content signature; the reason follows (not signed, an unknown key,
// not matching, another platform, expired, an older version).
export const MANIFEST_VERIFY_PREFIX = "Failed to verify manifest: ";
// The end of the native refusal of "verify_client" while the game runs.
const VERIFY_REFUSAL_WORDS = "before verifying";

// The transport's words for a missing or broken connection (libcurl's descriptions).
const CONNECTION_WORDS =
  /could not resolve|couldn't resolve|resolve host|couldn't connect|could not connect|connection refused|connection reset|timed out|no data received|network is unreachable|no route to host|recv failure|send failure|partial file|transfer closed|empty reply|ssl|certificate/i;
const NOT_WRITABLE_WORDS = /permission denied|read-only file system|text file busy|resource busy|operation not permitted|access denied/i;
const DISK_FULL_WORDS = /no space left on device|disk quota exceeded/i;
const DISK_SPACE_FIGURES = /Not enough disk space: (need [^;]+?)\.?(?:;|$)/;
// The native figures one by one: "need 1.2 GB, 312 MB free in /home/ana/.local/share/Quorvin".
const DISK_SPACE_VALUES = /Not enough disk space: need (\d+(?:\.\d+)?) ([A-Za-z]+), (\d+(?:\.\d+)?) ([A-Za-z]+) free in ([^;]+?)\.?(?:;|$)/;
const HTTP_STATUS = /(?:^|: )HTTP (\d{3})\b|failed with status: (\d{3})\b/;

/** The kind of one failure text from the native side (a command's rejection or a completion's error). */
export function classifyFailure(text: string): FailureKind {
  if (text.startsWith(PAUSED_TEXT)) return "paused";
  // Before the connection and damage words, which a reason may contain.
  if (text.startsWith(MANIFEST_VERIFY_PREFIX)) return "unsigned_content";
  if (text.includes(SERVER_DAMAGED_PREFIX)) return "server_damaged";
  if (text.includes("Another launcher is updating this installation")) return "another_launcher";
  if (text.includes("Not enough disk space") || DISK_FULL_WORDS.test(text)) return "disk_space";
  if (text.includes("PENDING_UPDATE:")) return "pending_update";
  if (/game client is (currently|still) running/i.test(text)) return "game_running";
  if (text.startsWith("Client executable not found")) return "client_missing";
  if (text.startsWith("Failed to launch game")) return "launch_failed";
  if (NOT_WRITABLE_WORDS.test(text)) return "files_in_use";
  if (/hash mismatch|size mismatch|Post-extraction verification failed|Extraction failed|Failed to parse manifest/i.test(text)) {
    return text.startsWith("Failed to parse manifest") && CONNECTION_WORDS.test(text) ? "no_connection" : "damaged_download";
  }
  const status = HTTP_STATUS.exec(text);
  if (status) return "server_unavailable";
  if (text.startsWith("Failed to fetch manifest") || /HTTP request failed|Stream error|stream error/.test(text)) {
    return "no_connection";
  }
  if (CONNECTION_WORDS.test(text)) return "no_connection";
  return "unknown";
}

/** The player's sentence for a failure text: what happened and what to do next. */
export function failureSentence(text: string, kind: FailureKind = classifyFailure(text)): string {
  switch (kind) {
    case "no_connection":
      return TEXTS.noConnection;
    case "server_unavailable":
      return TEXTS.serverUnavailable;
    case "disk_space": {
      // The sizes in the page's language; the folder as the native side named it.
      const values = DISK_SPACE_VALUES.exec(text);
      if (values) {
        const [, need, needUnit, free, freeUnit, folder] = values;
        return TEXTS.diskSpaceFigures(`${localDecimal(need)} ${needUnit}`, `${localDecimal(free)} ${freeUnit}`, folder);
      }
      const figures = DISK_SPACE_FIGURES.exec(text);
      return figures ? TEXTS.diskSpace(figures[1]) : TEXTS.diskSpaceNoFigures;
    }
    case "files_in_use":
      return TEXTS.filesInUse;
    case "damaged_download":
      return TEXTS.damagedDownload;
    case "server_damaged":
      return TEXTS.serverDamaged;
    case "unsigned_content":
      return TEXTS.unsignedContent;
    case "another_launcher":
      return TEXTS.anotherLauncher;
    case "paused":
      return TEXTS.paused;
    case "game_running":
      return text.includes(VERIFY_REFUSAL_WORDS) ? TEXTS.gameRunningVerify : TEXTS.gameRunningRepair;
    case "pending_update":
      return TEXTS.pendingUpdateLaunch;
    case "client_missing":
      return TEXTS.clientMissing;
    case "launch_failed":
      return TEXTS.launchFailed;
    case "unknown":
      return TEXTS.unknownFailure;
  }
}

/** Whether the failure leaves an installed client that may still be played (the CDN could not be asked). */
export function isUnreachable(kind: FailureKind): boolean {
  return kind === "no_connection" || kind === "server_unavailable";
}

/**
 * Whether the installed client may be offered for Play after this failure, once the native side confirms it still
 * matches the last verified manifest: the CDN could not be asked, or what it offered was refused before anything
 * was changed (its archive is damaged on the server) (an expired or foreign signature must not keep a player from the version already verified).
 */
export function mayPlayInstalled(kind: FailureKind): boolean {
  return isUnreachable(kind) || kind === "unsigned_content" || kind === "server_damaged";
}
