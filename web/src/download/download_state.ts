// The download panel's record and every transition of it, as one reducer.

export type PanelState =
  | "idle"
  | "checking"
  | "downloading"
  | "applying"
  | "up-to-date"
  | "complete"
  | "error"
  | "pending_update";

export type Phase = "client" | "hdmap";

export interface DownloadState {
  state: PanelState;
  phase: string;
  overallProgress: number;
  speed: number;
  errors: string[];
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

export type DownloadAction =
  | { type: "start" }
  | { type: "start_failed"; error: string }
  | { type: "progress"; payload: DownloadProgress }
  | { type: "complete"; payload: DownloadComplete }
  | { type: "staged" }
  | { type: "apply" }
  | { type: "apply_failed"; error: string };

export const STILL_RUNNING_MARKER = "still running";

export const initialDownloadState: DownloadState = {
  state: "idle",
  phase: "client",
  overallProgress: 0,
  speed: 0,
  errors: [],
};

export function downloadReducer(current: DownloadState, action: DownloadAction): DownloadState {
  switch (action.type) {
    case "start":
      return { ...current, state: "checking", errors: [] };
    case "start_failed":
      return { ...current, state: "error", errors: [action.error] };
    case "progress": {
      const { received, total, speed, phase } = action.payload;
      if (total === 0) return { ...current, state: "up-to-date", overallProgress: 100 };
      return {
        ...current,
        state: current.state === "applying" ? "applying" : "downloading",
        phase: phase || "client",
        overallProgress: (received / total) * 100,
        speed,
      };
    }
    case "complete": {
      const { success, files_downloaded, errors } = action.payload;
      const errorList = Array.isArray(errors) ? errors : [];
      if (!success) return { ...current, state: "error", speed: 0, errors: errorList };
      return {
        ...current,
        state: files_downloaded === 0 ? "up-to-date" : "complete",
        overallProgress: 100,
        speed: 0,
        errors: errorList,
      };
    }
    case "staged":
      return { ...current, state: "pending_update", overallProgress: 100, speed: 0, errors: [] };
    case "apply":
      return { ...current, state: "applying", errors: [] };
    case "apply_failed":
      return {
        ...current,
        state: action.error.includes(STILL_RUNNING_MARKER) ? "pending_update" : "error",
        errors: [action.error],
      };
  }
}

export function isReady(state: DownloadState): boolean {
  return state.state === "complete" || state.state === "up-to-date";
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
  const pending = hasPendingUpdate(download);
  let gameRunningWarning = panel.gameRunningWarning;
  // The flag reacts only when one of its two inputs changed.
  if (pending !== hasPendingUpdate(panel.download) || download.errors !== panel.download.errors) {
    if (pending && download.errors.length > 0) gameRunningWarning = true;
    else if (!pending) gameRunningWarning = false;
  }
  return { download, gameRunningWarning };
}
