import { describe, expect, it } from "vitest";
import {
  downloadReducer,
  initialDownloadState,
  initialPanelRecord,
  isReady,
  hasPendingUpdate,
  panelReducer,
  type DownloadAction,
  type DownloadState,
  type PanelState,
} from "./download_state";

const ALL_STATES: PanelState[] = [
  "idle",
  "checking",
  "downloading",
  "applying",
  "up-to-date",
  "complete",
  "error",
  "pending_update",
];

// A record with every field away from its initial value, so untouched fields are visible.
function record(state: PanelState): DownloadState {
  return { state, phase: "hdmap", overallProgress: 42.5, speed: 900, errors: ["old"] };
}

interface Row {
  trigger: string;
  from: PanelState[];
  action: DownloadAction;
  expect: (before: DownloadState) => DownloadState;
}

const STILL_RUNNING = "The game client is still running. Please close it to finish the update.";

const rows: Row[] = [
  {
    trigger: "page start / Retry",
    from: ALL_STATES,
    action: { type: "start" },
    expect: (b) => ({ ...b, state: "checking", errors: [] }),
  },
  {
    trigger: "start_download fails",
    from: ALL_STATES,
    action: { type: "start_failed", error: "Failed to fetch manifest: timeout" },
    expect: (b) => ({ ...b, state: "error", errors: ["Failed to fetch manifest: timeout"] }),
  },
  {
    trigger: "progress with total 0",
    from: ALL_STATES,
    action: { type: "progress", payload: { received: 0, total: 0, speed: 0, phase: "client" } },
    expect: (b) => ({ ...b, state: "up-to-date", overallProgress: 100 }),
  },
  {
    trigger: "progress while applying",
    from: ["applying"],
    action: { type: "progress", payload: { received: 250, total: 1000, speed: 12.5, phase: "client" } },
    expect: (b) => ({ ...b, state: "applying", phase: "client", overallProgress: 25, speed: 12.5 }),
  },
  {
    trigger: "progress in any other state",
    from: ALL_STATES.filter((s) => s !== "applying"),
    action: { type: "progress", payload: { received: 1, total: 4, speed: 7, phase: "hdmap" } },
    expect: (b) => ({ ...b, state: "downloading", phase: "hdmap", overallProgress: 25, speed: 7 }),
  },
  {
    trigger: "progress without a phase",
    from: ["checking"],
    action: { type: "progress", payload: { received: 1, total: 2, speed: 3 } },
    expect: (b) => ({ ...b, state: "downloading", phase: "client", overallProgress: 50, speed: 3 }),
  },
  {
    trigger: "complete, nothing downloaded",
    from: ALL_STATES,
    action: { type: "complete", payload: { success: true, errors: [], files_downloaded: 0 } },
    expect: (b) => ({ ...b, state: "up-to-date", overallProgress: 100, speed: 0, errors: [] }),
  },
  {
    trigger: "complete, files downloaded",
    from: ALL_STATES,
    action: { type: "complete", payload: { success: true, errors: [], files_downloaded: 12 } },
    expect: (b) => ({ ...b, state: "complete", overallProgress: 100, speed: 0, errors: [] }),
  },
  {
    trigger: "complete without success",
    from: ALL_STATES,
    action: { type: "complete", payload: { success: false, errors: ["a", "b"], files_downloaded: 0 } },
    expect: (b) => ({ ...b, state: "error", speed: 0, errors: ["a", "b"] }),
  },
  {
    trigger: "update-staged",
    from: ALL_STATES,
    action: { type: "staged" },
    expect: (b) => ({ ...b, state: "pending_update", overallProgress: 100, speed: 0, errors: [] }),
  },
  {
    trigger: "Apply Update",
    from: ALL_STATES,
    action: { type: "apply" },
    expect: (b) => ({ ...b, state: "applying", errors: [] }),
  },
  {
    trigger: "apply_update refused, still running",
    from: ALL_STATES,
    action: { type: "apply_failed", error: STILL_RUNNING },
    expect: (b) => ({ ...b, state: "pending_update", errors: [STILL_RUNNING] }),
  },
  {
    trigger: "apply_update fails otherwise",
    from: ALL_STATES,
    action: { type: "apply_failed", error: "No staged update" },
    expect: (b) => ({ ...b, state: "error", errors: ["No staged update"] }),
  },
];

describe("downloadReducer transition table", () => {
  const cases = rows.flatMap((row) => row.from.map((from) => ({ ...row, fromState: from })));
  it.each(cases)("$trigger from $fromState", ({ fromState, action, expect: expected }) => {
    const before = record(fromState);
    expect(downloadReducer(before, action)).toEqual(expected(before));
  });

  it("starts idle in phase client with nothing done", () => {
    expect(initialDownloadState).toEqual({ state: "idle", phase: "client", overallProgress: 0, speed: 0, errors: [] });
  });

  it("derives isReady and hasPendingUpdate from the state alone", () => {
    const ready = ALL_STATES.filter((s) => isReady(record(s)));
    const pending = ALL_STATES.filter((s) => hasPendingUpdate(record(s)));
    expect(ready).toEqual(["up-to-date", "complete"]);
    expect(pending).toEqual(["pending_update"]);
  });
});

describe("running-game warning flag", () => {
  function run(actions: DownloadAction[]) {
    return actions.reduce(panelReducer, initialPanelRecord);
  }

  it("appears only after Apply Update was refused because the game still runs", () => {
    const staged = run([{ type: "start" }, { type: "staged" }]);
    expect(staged.gameRunningWarning).toBe(false);
    const refused = panelReducer(panelReducer(staged, { type: "apply" }), { type: "apply_failed", error: STILL_RUNNING });
    expect(refused.download.state).toBe("pending_update");
    expect(refused.gameRunningWarning).toBe(true);
  });

  it("stays through a repeated update-staged and clears when the panel leaves pending_update", () => {
    const warned = run([{ type: "staged" }, { type: "apply" }, { type: "apply_failed", error: STILL_RUNNING }]);
    const restaged = panelReducer(warned, { type: "staged" });
    expect(restaged.gameRunningWarning).toBe(true);
    const applying = panelReducer(restaged, { type: "apply" });
    expect(applying.gameRunningWarning).toBe(false);
  });

  it("is not raised by errors outside pending_update", () => {
    const failed = run([{ type: "start" }, { type: "start_failed", error: "still running somewhere" }]);
    expect(failed.gameRunningWarning).toBe(false);
  });
});
