import { describe, expect, it } from "vitest";
import {
  downloadReducer,
  initialDownloadState,
  initialPanelRecord,
  isPlayable,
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
  "paused",
  "offline",
  "pending_update",
];

// A record with every field away from its initial value, so untouched fields are visible.
function record(state: PanelState): DownloadState {
  return {
    state,
    phase: "hdmap",
    overallProgress: 42.5,
    speed: 900,
    errors: ["old"],
    step: "hdmap",
    received: 5,
    total: 10,
    clientRun: false,
    retry: { attempt: 3, attempts: 4, seconds: 2, reason: "old wait" },
    stalled: true,
    installVerified: false,
    verify: { checked: 1, total: 9 },
  };
}

const RETRY = { attempt: 2, attempts: 4, seconds: 1.1, reason: "Attempt 1: Stream error: reset" };

interface Row {
  trigger: string;
  from: PanelState[];
  action: DownloadAction;
  expect: (before: DownloadState) => DownloadState;
  /** Fields of the record before the trigger, where the row needs them. */
  given?: Partial<DownloadState>;
}

const STILL_RUNNING = "The game client is still running. Please close it to finish the update.";

const rows: Row[] = [
  {
    trigger: "page start / Retry after anything but a failed transfer: the bar starts from nothing",
    from: ALL_STATES.filter((s) => s !== "paused"),
    action: { type: "start" },
    expect: () => ({ ...initialDownloadState, state: "checking" }),
  },
  {
    trigger: "Resume: the bar and figures of the bytes kept stay until the run reports its own",
    from: ["paused"],
    action: { type: "start" },
    expect: (b) => ({ ...initialDownloadState, state: "checking", overallProgress: b.overallProgress, received: b.received, total: b.total }),
  },
  {
    trigger: "Retry after the archive's transfer failed: the bytes kept stay on the bar",
    from: ["error"],
    given: { phase: "client", step: "downloading" },
    action: { type: "start" },
    expect: (b) => ({ ...initialDownloadState, state: "checking", overallProgress: b.overallProgress, received: b.received, total: b.total }),
  },
  {
    trigger: "Retry after a failure while reconnecting: the bytes kept stay on the bar",
    from: ["error"],
    given: { phase: "client", step: "reconnecting" },
    action: { type: "start" },
    expect: (b) => ({ ...initialDownloadState, state: "checking", overallProgress: b.overallProgress, received: b.received, total: b.total }),
  },
  {
    trigger: "start_download fails",
    from: ALL_STATES,
    action: { type: "start_failed", error: "Failed to fetch manifest: timeout" },
    expect: (b) => ({ ...b, state: "error", speed: 0, errors: ["Failed to fetch manifest: timeout"] }),
  },
  {
    trigger: "install-verified while checking: Play is offered",
    from: ["checking"],
    action: { type: "install_verified" },
    expect: (b) => ({ ...b, installVerified: true }),
  },
  {
    trigger: "install-verified once the run moved on changes nothing",
    from: ALL_STATES.filter((s) => s !== "checking"),
    action: { type: "install_verified" },
    expect: (b) => b,
  },
  {
    trigger: "the check on a verified install stopped (Cancel or Play): ready to play as installed",
    from: ["checking"],
    given: { installVerified: true },
    action: { type: "start_failed", error: "Download paused" },
    expect: (b) => ({ ...b, state: "offline", overallProgress: 100, speed: 0, errors: [], step: "done" }),
  },
  {
    trigger: "the check stopped without a verified install: paused",
    from: ["checking"],
    action: { type: "start_failed", error: "Download paused" },
    expect: (b) => ({ ...b, state: "paused", speed: 0, errors: ["Download paused"] }),
  },
  {
    // Another failure may come after the run changed the folder: the installed files are checked again.
    trigger: "the check on a verified install failed otherwise",
    from: ["checking"],
    given: { installVerified: true },
    action: { type: "start_failed", error: "Failed to fetch manifest: timeout" },
    expect: (b) => ({ ...b, state: "error", speed: 0, errors: ["Failed to fetch manifest: timeout"] }),
  },
  {
    trigger: "start_download ends paused",
    from: ["downloading"],
    action: { type: "start_failed", error: "Download paused" },
    expect: (b) => ({ ...b, state: "paused", speed: 0, errors: ["Download paused"] }),
  },
  {
    trigger: "progress with total 0",
    from: ALL_STATES,
    action: { type: "progress", payload: { received: 0, total: 0, speed: 0, phase: "client" } },
    expect: (b) => ({ ...b, state: "up-to-date", overallProgress: 100, speed: 0, step: "done" }),
  },
  {
    trigger: "progress while applying",
    from: ["applying"],
    action: { type: "progress", payload: { received: 250, total: 1000, speed: 12.5, phase: "client" } },
    expect: (b) => ({
      ...b,
      state: "applying",
      phase: "client",
      overallProgress: 25,
      speed: 12.5,
      step: "downloading",
      received: 250,
      total: 1000,
      clientRun: true,
      retry: null,
      stalled: false,
    }),
  },
  {
    trigger: "HD map progress of a run without client download: the whole bar",
    from: ALL_STATES.filter((s) => s !== "applying"),
    given: { phase: "client" },
    action: { type: "progress", payload: { received: 1, total: 4, speed: 7, phase: "hdmap" } },
    expect: (b) => ({ ...b, state: "downloading", phase: "hdmap", overallProgress: 25, speed: 7, step: "hdmap", received: 1, total: 4, retry: null, stalled: false }),
  },
  {
    trigger: "HD map progress after a client download: the bar stays full",
    from: ["downloading"],
    given: { clientRun: true, overallProgress: 100 },
    action: { type: "progress", payload: { received: 1, total: 4, speed: 7, phase: "hdmap" } },
    expect: (b) => ({ ...b, state: "downloading", phase: "hdmap", overallProgress: 100, speed: 7, step: "hdmap", received: 1, total: 4, clientRun: true, retry: null, stalled: false }),
  },
  {
    trigger: "HD map progress that starts a file over does not take the bar back",
    from: ["downloading"],
    given: { phase: "hdmap", clientRun: false, overallProgress: 60 },
    action: { type: "progress", payload: { received: 1, total: 4, speed: 7, phase: "hdmap" } },
    expect: (b) => ({ ...b, overallProgress: 60, speed: 7, step: "hdmap", received: 1, total: 4, retry: null, stalled: false }),
  },
  {
    trigger: "progress without a phase",
    from: ["checking"],
    action: { type: "progress", payload: { received: 1, total: 2, speed: 3 } },
    expect: (b) => ({
      ...b,
      state: "downloading",
      phase: "client",
      overallProgress: 50,
      speed: 3,
      step: "downloading",
      received: 1,
      total: 2,
      clientRun: true,
      retry: null,
      stalled: false,
    }),
  },
  {
    trigger: "download-retry: the run waits to reconnect, the bar stays",
    from: ["downloading", "checking"],
    action: { type: "retry", payload: RETRY },
    expect: (b) => ({ ...b, state: "downloading", step: "reconnecting", speed: 0, retry: RETRY, stalled: false }),
  },
  {
    trigger: "client progress after reconnecting goes on from the bar shown",
    from: ["downloading"],
    given: { phase: "client", clientRun: true, overallProgress: 60, step: "reconnecting", retry: RETRY },
    action: { type: "progress", payload: { received: 80, total: 100, speed: 5, phase: "client" } },
    expect: (b) => ({ ...b, overallProgress: 80, speed: 5, step: "downloading", received: 80, total: 100, retry: null, stalled: false }),
  },
  {
    trigger: "client progress that starts over does not take the bar back within the run",
    from: ["downloading"],
    given: { phase: "client", clientRun: true, overallProgress: 60, step: "reconnecting", retry: RETRY },
    action: { type: "progress", payload: { received: 10, total: 100, speed: 5, phase: "client" } },
    expect: (b) => ({ ...b, overallProgress: 60, speed: 5, step: "downloading", received: 10, total: 100, retry: null, stalled: false }),
  },
  {
    trigger: "download-stalled while bytes were arriving: no speed, the bar stays",
    from: ["downloading"],
    given: { step: "downloading", stalled: false },
    action: { type: "stalled", payload: { stalled: true, seconds: 5.2 } },
    expect: (b) => ({ ...b, stalled: true, speed: 0 }),
  },
  {
    trigger: "download-stalled cleared: bytes flow again",
    from: ["downloading"],
    given: { step: "downloading", stalled: true },
    action: { type: "stalled", payload: { stalled: false, seconds: 0 } },
    expect: (b) => ({ ...b, stalled: false }),
  },
  {
    trigger: "download-stalled after the run moved on changes nothing",
    from: ALL_STATES.filter((s) => s !== "downloading"),
    given: { step: "downloading", stalled: false },
    action: { type: "stalled", payload: { stalled: true, seconds: 5 } },
    expect: (b) => b,
  },
  {
    trigger: "step unpacking",
    from: ["downloading", "applying"],
    action: { type: "step", payload: { step: "unpacking" } },
    expect: (b) => ({ ...b, step: "unpacking", speed: 0, clientRun: true }),
  },
  {
    trigger: "step verifying",
    from: ["downloading", "applying"],
    action: { type: "step", payload: { step: "verifying" } },
    expect: (b) => ({ ...b, step: "verifying", speed: 0, clientRun: true }),
  },
  {
    trigger: "a step this page does not know",
    from: ALL_STATES,
    action: { type: "step", payload: { step: "defragmenting" } },
    expect: (b) => b,
  },
  {
    trigger: "complete, nothing downloaded",
    from: ALL_STATES,
    action: { type: "complete", payload: { success: true, errors: [], files_downloaded: 0 } },
    expect: (b) => ({ ...b, state: "up-to-date", overallProgress: 100, speed: 0, errors: [], step: "done" }),
  },
  {
    trigger: "complete, files downloaded",
    from: ALL_STATES,
    action: { type: "complete", payload: { success: true, errors: [], files_downloaded: 12 } },
    expect: (b) => ({ ...b, state: "complete", overallProgress: 100, speed: 0, errors: [], step: "done" }),
  },
  {
    trigger: "complete without success",
    from: ALL_STATES,
    action: { type: "complete", payload: { success: false, errors: ["a", "b"], files_downloaded: 0 } },
    expect: (b) => ({ ...b, state: "error", speed: 0, errors: ["a", "b"] }),
  },
  {
    trigger: "complete, paused",
    from: ["downloading"],
    action: { type: "complete", payload: { success: false, errors: ["Download paused"], files_downloaded: 0 } },
    expect: (b) => ({ ...b, state: "paused", speed: 0, errors: ["Download paused"] }),
  },
  {
    trigger: "update-staged",
    from: ALL_STATES,
    action: { type: "staged" },
    expect: (b) => ({ ...b, state: "pending_update", overallProgress: 100, speed: 0, errors: [], step: "done" }),
  },
  {
    trigger: "Apply Update",
    from: ALL_STATES,
    action: { type: "apply" },
    // The bar waits for the apply's own steps: a refused apply never moves it.
    expect: (b) => ({ ...b, state: "applying", errors: [], step: "unpacking", clientRun: true }),
  },
  {
    trigger: "apply_update refused, still running",
    from: ALL_STATES,
    action: { type: "apply_failed", error: STILL_RUNNING },
    expect: (b) => ({ ...b, state: "pending_update", overallProgress: 100, speed: 0, step: "done", errors: [STILL_RUNNING] }),
  },
  {
    trigger: "the game ended after a refused apply",
    from: ["pending_update"],
    given: { errors: [STILL_RUNNING] },
    action: { type: "game_closed" },
    expect: (b) => ({ ...b, errors: [] }),
  },
  {
    trigger: "the game ended outside a waiting update",
    from: ALL_STATES.filter((s) => s !== "pending_update"),
    action: { type: "game_closed" },
    expect: (b) => b,
  },
  {
    trigger: "apply_update fails otherwise",
    from: ALL_STATES,
    action: { type: "apply_failed", error: "No staged update" },
    expect: (b) => ({ ...b, state: "error", errors: ["No staged update"] }),
  },
  {
    trigger: "verify-progress while the run reads the files",
    from: ["checking"],
    action: { type: "verify_progress", payload: { checked: 3, total: 12 } },
    expect: (b) => ({ ...b, verify: { checked: 3, total: 12 }, overallProgress: 25 }),
  },
  {
    trigger: "verify-progress of an empty folder",
    from: ["checking"],
    action: { type: "verify_progress", payload: { checked: 0, total: 0 } },
    expect: (b) => ({ ...b, verify: { checked: 0, total: 0 }, overallProgress: 100 }),
  },
  {
    trigger: "verify-progress after the reading (the run moved on)",
    from: ALL_STATES.filter((s) => s !== "checking"),
    action: { type: "verify_progress", payload: { checked: 3, total: 12 } },
    expect: (b) => b,
  },
  {
    trigger: "installed files checked after a failure",
    from: ["error"],
    action: { type: "offline_playable" },
    expect: (b) => ({ ...b, state: "offline", overallProgress: 100, step: "done" }),
  },
  {
    trigger: "installed files checked too late (the panel moved on)",
    from: ALL_STATES.filter((s) => s !== "error"),
    action: { type: "offline_playable" },
    expect: (b) => b,
  },
];

describe("downloadReducer transition table", () => {
  const cases = rows.flatMap((row) => row.from.map((from) => ({ ...row, fromState: from })));
  it.each(cases)("$trigger from $fromState", ({ fromState, action, expect: expected, given }) => {
    const before = { ...record(fromState), ...given };
    expect(downloadReducer(before, action)).toEqual(expected(before));
  });

  it("starts idle in phase client with nothing done", () => {
    expect(initialDownloadState).toEqual({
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
    });
  });

  it("derives isReady and hasPendingUpdate from the state alone", () => {
    const ready = ALL_STATES.filter((s) => isReady(record(s)));
    const pending = ALL_STATES.filter((s) => hasPendingUpdate(record(s)));
    expect(ready).toEqual(["up-to-date", "complete", "offline"]);
    const playable = ALL_STATES.filter((s) => isPlayable({ ...record(s), installVerified: true }));
    expect(playable).toEqual(["checking", "up-to-date", "complete", "offline"]);
    expect(isPlayable(record("checking"))).toBe(false);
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

  it("clears when the game has ended, and the update still waits", () => {
    const warned = run([{ type: "staged" }, { type: "apply" }, { type: "apply_failed", error: STILL_RUNNING }]);
    expect(warned.download.overallProgress).toBe(100);
    const closed = panelReducer(warned, { type: "game_closed" });
    expect(closed.gameRunningWarning).toBe(false);
    expect(closed.download.state).toBe("pending_update");
    expect(closed.download.overallProgress).toBe(100);
  });

  it("is not raised by errors outside pending_update", () => {
    const failed = run([{ type: "start" }, { type: "start_failed", error: "still running somewhere" }]);
    expect(failed.gameRunningWarning).toBe(false);
  });
});

describe("one bar across a whole run", () => {
  it("never moves back from the first byte to the last HD map file", () => {
    const actions: DownloadAction[] = [
      { type: "start" },
      { type: "progress", payload: { received: 10, total: 100, speed: 1, phase: "client" } },
      { type: "progress", payload: { received: 100, total: 100, speed: 1, phase: "client" } },
      { type: "step", payload: { step: "unpacking" } },
      { type: "step", payload: { step: "verifying" } },
      { type: "progress", payload: { received: 1, total: 50, speed: 1, phase: "hdmap" } },
      { type: "progress", payload: { received: 50, total: 50, speed: 1, phase: "hdmap" } },
      { type: "complete", payload: { success: true, errors: [], files_downloaded: 3 } },
    ];
    const bars = actions.reduce<DownloadState[]>((seen, action) => [...seen, downloadReducer(seen[seen.length - 1] ?? initialDownloadState, action)], []).map((s) => s.overallProgress);
    expect(bars).toEqual([0, 10, 100, 100, 100, 100, 100, 100]);
  });

  it("shows the same figures in its label as the status line: bytes of the archive", () => {
    const state = downloadReducer(
      { ...initialDownloadState, state: "checking" },
      { type: "progress", payload: { received: 7.81e6, total: 144e6, speed: 1, phase: "client" } },
    );
    expect(state.overallProgress).toBeCloseTo((100 * 7.81) / 144, 6);
  });

  it("fills with the files read, then starts again from nothing for the download of what was broken", () => {
    const actions: DownloadAction[] = [
      { type: "start" },
      { type: "verify_progress", payload: { checked: 0, total: 40 } },
      { type: "verify_progress", payload: { checked: 30, total: 40 } },
      { type: "verify_progress", payload: { checked: 40, total: 40 } },
      { type: "progress", payload: { received: 5, total: 20, speed: 1, phase: "client" } },
      { type: "step", payload: { step: "verifying" } },
      { type: "complete", payload: { success: true, errors: [], files_downloaded: 2 } },
    ];
    const seen = actions.reduce<DownloadState[]>((states, action) => [...states, downloadReducer(states[states.length - 1] ?? initialDownloadState, action)], []);
    expect(seen.map((s) => s.overallProgress)).toEqual([0, 0, 75, 100, 25, 25, 100]);
    expect(seen.map((s) => s.state)).toEqual(["checking", "checking", "checking", "checking", "downloading", "downloading", "complete"]);
  });

  it("resumes a paused run from its figures without passing through nothing", () => {
    const actions: DownloadAction[] = [
      { type: "start" },
      { type: "progress", payload: { received: 40, total: 100, speed: 1, phase: "client" } },
      { type: "complete", payload: { success: false, errors: ["Download paused"], files_downloaded: 0 } },
      { type: "start" },
      { type: "progress", payload: { received: 45, total: 100, speed: 1, phase: "client" } },
    ];
    const bars = actions.reduce<DownloadState[]>((seen, action) => [...seen, downloadReducer(seen[seen.length - 1] ?? initialDownloadState, action)], []).map((s) => s.overallProgress);
    expect(bars).toEqual([0, 40, 40, 40, 45]);
  });
});
