// The install folder as the native side reports it, and its refusal sentences in the page's language.

import { messages, type MessageKey } from "../i18n/catalog";

/** The game folder (which the launcher keeps whole: the client in its "orvik" folder, the run's temporary files beside). */
export interface InstallLocation {
  path: string;
  install_dir: string;
  is_default: boolean;
  default_path: string;
  free_bytes: number;
  installed: boolean;
}

export interface LocationCheck {
  path: string;
  ok: boolean;
  refusal: string | null;
  free_bytes: number;
  holds_game: boolean;
}

export interface MoveProgress {
  phase: "copy" | "verify";
  done: number;
  total: number;
}

// The native sentences (docs/bridge.md) and the texts that say them here; matched from their start, since a failed
// copy names the file after its sentence.
const NATIVE_SENTENCES: readonly (readonly [string, MessageKey])[] = [
  ["Type the full path of a folder", "locationNotFullPath"],
  ["This folder is inside the launcher's own data folder", "locationInsideData"],
  ["This is a system folder", "locationSystemFolder"],
  ["You cannot write to this folder", "locationNotWritable"],
  ["This is a file, not a folder", "locationNotAFolder"],
  ["This folder holds other files", "locationNotEmpty"],
  ["The new folder must be empty", "locationMoveNotEmpty"],
  ["The game is already in this folder", "locationSameFolder"],
  ["The new folder cannot be inside", "locationInsideInstall"],
  ["The game is already installed", "locationAlreadyInstalled"],
  ["There is no installed game to move yet", "locationNothingToMove"],
  ["The game is running", "locationGameRunning"],
  ["An update waits to be installed", "locationUpdateWaiting"],
  ["The game's files have not been verified yet", "locationNotVerified"],
  ["The copy in the new folder does not match", "locationCopyMismatch"],
];

/** The player's sentence for a native refusal or failure; null when it is none of the known ones. */
export function locationSentence(nativeText: string): string | null {
  const found = NATIVE_SENTENCES.find(([start]) => nativeText.startsWith(start));
  return found ? messages[found[1]] : null;
}

/** Whole percent of a move phase, never above 100. */
export function movePercent(progress: MoveProgress): number {
  if (progress.total <= 0) return 100;
  return Math.min(100, Math.floor((progress.done * 100) / progress.total));
}
