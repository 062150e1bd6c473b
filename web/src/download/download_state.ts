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
  | { type: "offline_playable" };

export const STILL_RUNNING_MARKER = "still running";

// Where each part of a run that downloads the client sits on the one bar: the archive up to CLIENT_END,
// unpacking up to UNPACKED, checking up to VERIFIED, the HD map files in the rest. A run without a client
// download gives the whole bar to the HD map files.
export const BAR = { CLIENT_END: 85, UNPACKED: 92, VERIFIED: 95 } as const;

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
};

function failedState(errors: string[]): PanelState {
  return errors.length > 0 && errors.every((text) => text.startsWith(PAUSED_TEXT)) ? "paused" : "error";
}

function progressed(current: DownloadState, payload: DownloadProgress): DownloadState {
  const { received, total, speed } = payload;
  const phase = payload.phase || "client";
  const fraction = Math.min(1, Math.max(0, received / total));
  const state = current.state === "applying" ? "applying" : "downloading";
  if (phase === "hdmap") {
    const start = current.clientRun ? BAR.VERIFIED : 0;
    const overallProgress = start + fraction * (100 - start);
    return { ...current, state, phase, overallProgress, speed, step: "hdmap", received, total, retry: null, stalled: false };
  }
  // Within one run the client's part of the bar only grows: an attempt after a failure goes on from the
  // bytes kept, and one that has to start over does not take back what the bar already showed.
  const shown = current.state === "downloading" && current.phase === "client" && current.clientRun ? current.overallProgress : 0;
  return {
    ...current,
    state,
    phase,
    overallProgress: Math.max(shown, fraction * BAR.CLIENT_END),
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
    case "start":
      // Every run, Retry and Resume included, starts its bar from nothing.
      return { ...initialDownloadState, state: "checking", phase: "client" };
    case "start_failed":
      return { ...current, state: failedState([action.error]), speed: 0, errors: [action.error] };
    case "progress": {
      if (action.payload.total === 0) return { ...current, state: "up-to-date", overallProgress: 100, speed: 0, step: "done" };
      return progressed(current, action.payload);
    }
    case "step": {
      const step = action.payload.step;
      if (step === "unpacking") return { ...current, step, speed: 0, overallProgress: BAR.CLIENT_END, clientRun: true };
      if (step === "verifying") return { ...current, step, speed: 0, overallProgress: BAR.UNPACKED, clientRun: true };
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
  }
}

export function isReady(state: DownloadState): boolean {
  return state.state === "complete" || state.state === "up-to-date" || state.state === "offline";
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
