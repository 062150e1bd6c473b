// The download panel's record and every transition of it, as one reducer.

import { PAUSED_TEXT } from "./failure_kind";

export type PanelState =
  | "idle"
  | "checking"
  | "downloading"
  | "applying"
  | "up-to-date"
  | "complete"
  | "error"
  | "paused"
  | "offline"
  | "pending_update";

export type Phase = "client" | "hdmap";

/**
 * The step a run is at, for the status line; "unpacking" and "verifying" come from "download-step",
 * "reconnecting" from "download-retry" until bytes flow again.
 */
export type RunStep = "checking" | "downloading" | "reconnecting" | "unpacking" | "verifying" | "hdmap" | "done";

export interface DownloadState {
  state: PanelState;
  phase: string;
  overallProgress: number;
  speed: number;
  errors: string[];
  step: RunStep;
  /** Bytes of the current download (client archive or HD map files) and their expected total. */
  received: number;
  total: number;
  /** The run downloads the client archive, so the HD map phase fills only the end of the bar. */
  clientRun: boolean;
  /** The wait before the next attempt while the step is "reconnecting". */
  retry: DownloadRetry | null;
  /** No byte has arrived for a while ("download-stalled"); the next progress clears it. */
  stalled: boolean;
  /**
   * The native side found the installed client to be the one its last verified run left ("install-verified"):
   * while the run only checks for updates, Play is offered and stops the check.
   */
  installVerified: boolean;
  /** A verification reads the installed files before anything is fetched: how many so far, of how many. */
  verify: VerifyProgress | null;
}

export interface DownloadProgress {
  received: number;
  total: number;
  speed: number;
  phase?: string;
}

export interface DownloadComplete {
  success: boolean;
  errors: string[];
  files_downloaded: number;
}

/** "verify-progress": files read so far (`checked`) of the files found (`total`). */
export interface VerifyProgress {
  checked: number;
  total: number;
}

export interface DownloadStep {
  step: string;
}

/** An attempt failed; the run waits `seconds` before attempt `attempt` of `attempts`. */
export interface DownloadRetry {
  attempt: number;
  attempts: number;
  seconds: number;
  reason: string;
}

/** The transfer has received nothing for `seconds`, or (stalled false) bytes flow again. */
export interface DownloadStalled {
  stalled: boolean;
  seconds: number;
}

export type DownloadAction =
  | { type: "start" }
  | { type: "start_failed"; error: string }
  | { type: "progress"; payload: DownloadProgress }
  | { type: "step"; payload: DownloadStep }
  | { type: "retry"; payload: DownloadRetry }
  | { type: "stalled"; payload: DownloadStalled }
  | { type: "complete"; payload: DownloadComplete }
  | { type: "staged" }
  | { type: "apply" }
  | { type: "apply_failed"; error: string }
  | { type: "game_closed" }
  | { type: "offline_playable" }
  | { type: "install_verified" }
  | { type: "verify_progress"; payload: VerifyProgress };

export const STILL_RUNNING_MARKER = "still running";

// The bar shows the bytes of the download the status line names, so the figures beside it and its percentage
// always agree: the client archive fills it from the first byte to the last. The steps after the archive
// (unpacking, checking) and an HD map phase that follows in the same run leave it full, since one run's bar
// never moves back; a run that downloads only HD map files gives them the whole bar.

export const initialDownloadState: DownloadState = {
  state: "idle",
  phase: "client",
  overallProgress: 0,
  speed: 0,
  errors: [],
  step: "checking",
  received: 0,
  total: 0,
  clientRun: false,
  retry: null,
  stalled: false,
  installVerified: false,
  verify: null,
};

function failedState(errors: string[]): PanelState {
  return errors.length > 0 && errors.every((text) => text.startsWith(PAUSED_TEXT)) ? "paused" : "error";
}

function progressed(current: DownloadState, payload: DownloadProgress): DownloadState {
  const { received, total, speed } = payload;
  const phase = payload.phase || "client";
  const percent = Math.min(1, Math.max(0, received / total)) * 100;
  const state = current.state === "applying" ? "applying" : "downloading";
  // Within one run the bar only grows: an attempt after a failure goes on from the bytes kept, one that has to
  // start over does not take back what the bar already showed, and the HD map after the client stays full.
  const sameRun = current.state === "downloading";
  const shown = sameRun && (current.clientRun || current.phase === phase) ? current.overallProgress : 0;
  if (phase === "hdmap") {
    const overallProgress = current.clientRun && sameRun ? Math.max(shown, 100) : Math.max(shown, percent);
    return { ...current, state, phase, overallProgress, speed, step: "hdmap", received, total, retry: null, stalled: false };
  }
  return {
    ...current,
    state,
    phase,
    overallProgress: Math.max(shown, percent),
    speed,
    step: "downloading",
    received,
    total,
    clientRun: true,
    retry: null,
    stalled: false,
  };
}

export function downloadReducer(current: DownloadState, action: DownloadAction): DownloadState {
  switch (action.type) {
    case "start": {
      // Resume, and Retry after the archive's transfer failed, go on from the bytes kept: the bar and figures
      // stay until the new run reports its own, so nothing flashes back to nothing. Any other run starts its
      // bar from nothing.
      const keptBytes =
        current.state === "paused" ||
        (current.state === "error" && current.phase === "client" && (current.step === "downloading" || current.step === "reconnecting"));
      if (!keptBytes) return { ...initialDownloadState, state: "checking", phase: "client" };
      const { overallProgress, received, total } = current;
      return { ...initialDownloadState, state: "checking", phase: "client", overallProgress, received, total };
    }
    case "start_failed": {
      // A check stopped on a verified install (the player chose Cancel or Play): it is ready to play as it is.
      if (current.state === "checking" && current.installVerified && action.error.startsWith(PAUSED_TEXT)) {
        return { ...current, state: "offline", overallProgress: 100, speed: 0, errors: [], step: "done" };
      }
      return { ...current, state: failedState([action.error]), speed: 0, errors: [action.error] };
    }
    case "progress": {
      if (action.payload.total === 0) return { ...current, state: "up-to-date", overallProgress: 100, speed: 0, step: "done" };
      return progressed(current, action.payload);
    }
    case "step": {
      const step = action.payload.step;
      if (step === "unpacking" || step === "verifying") return { ...current, step, speed: 0, clientRun: true };
      return current;
    }
    case "retry":
      // The bar stays where it was; the next attempt goes on from there.
      return { ...current, state: "downloading", step: "reconnecting", speed: 0, retry: action.payload, stalled: false };
    case "stalled":
      // Only a transfer under way can stall; a late report after the run moved on changes nothing.
      if (current.state !== "downloading" || current.step !== "downloading") return current;
      return { ...current, stalled: action.payload.stalled === true, speed: action.payload.stalled === true ? 0 : current.speed };
    case "complete": {
      const { success, files_downloaded, errors } = action.payload;
      const errorList = Array.isArray(errors) ? errors : [];
      if (!success) return { ...current, state: failedState(errorList), speed: 0, errors: errorList };
      return {
        ...current,
        state: files_downloaded === 0 ? "up-to-date" : "complete",
        overallProgress: 100,
        speed: 0,
        errors: errorList,
        step: "done",
      };
    }
    case "staged":
      return { ...current, state: "pending_update", overallProgress: 100, speed: 0, errors: [], step: "done" };
    case "apply":
      // The bar stays full until the apply really unpacks ("download-step"): a refused apply never moves it.
      return { ...current, state: "applying", errors: [], step: "unpacking", clientRun: true };
    case "apply_failed":
      if (action.error.includes(STILL_RUNNING_MARKER)) {
        // Nothing was touched: the update still waits, complete, for the game to end.
        return { ...current, state: "pending_update", overallProgress: 100, speed: 0, step: "done", errors: [action.error] };
      }
      return { ...current, state: "error", errors: [action.error] };
    case "game_closed":
      // The refusal no longer holds once the game has ended; the update still waits to be applied.
      return current.state === "pending_update" && current.errors.length > 0 ? { ...current, errors: [] } : current;
    case "offline_playable":
      // Only a failure that left the installed files checked against the last verified manifest gets here.
      return current.state === "error" ? { ...current, state: "offline", overallProgress: 100, step: "done" } : current;
    case "install_verified":
      // Only news while the run still checks: once bytes arrive the folder is changing.
      return current.state === "checking" ? { ...current, installVerified: true } : current;
    case "verify_progress": {
      // The reading comes before any download of the run; the bar shows the files read, and the download that
      // may follow starts it again from nothing.
      if (current.state !== "checking") return current;
      const checked = Number(action.payload.checked);
      const total = Number(action.payload.total);
      if (!Number.isFinite(checked) || !Number.isFinite(total) || checked < 0 || total < 0) return current;
      const overallProgress = total > 0 ? Math.min(1, checked / total) * 100 : 100;
      return { ...current, verify: { checked: Math.min(checked, total), total }, overallProgress };
    }
  }
}

export function isReady(state: DownloadState): boolean {
  return state.state === "complete" || state.state === "up-to-date" || state.state === "offline";
}

/** Play may be offered: ready, or a verified install while the run only checks (Play stops the check first). */
export function isPlayable(state: DownloadState): boolean {
  return isReady(state) || (state.state === "checking" && state.installVerified);
}

export function hasPendingUpdate(state: DownloadState): boolean {
  return state.state === "pending_update";
}

/** The record together with the running-game warning flag, which follows `hasPendingUpdate` and `errors`. */
export interface PanelRecord {
  download: DownloadState;
  gameRunningWarning: boolean;
}

export const initialPanelRecord: PanelRecord = { download: initialDownloadState, gameRunningWarning: false };

export function panelReducer(panel: PanelRecord, action: DownloadAction): PanelRecord {
  const download = downloadReducer(panel.download, action);
  if (action.type === "game_closed") return { download, gameRunningWarning: false };
  const pending = hasPendingUpdate(download);
  let gameRunningWarning = panel.gameRunningWarning;
  // The flag reacts only when one of its two inputs changed.
  if (pending !== hasPendingUpdate(panel.download) || download.errors !== panel.download.errors) {
    if (pending && download.errors.length > 0) gameRunningWarning = true;
    else if (!pending) gameRunningWarning = false;
  }
  return { download, gameRunningWarning };
}
