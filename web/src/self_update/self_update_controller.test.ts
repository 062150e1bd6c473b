import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadEvent } from "../native/bridge";
import { CHECK_TIMEOUT_MS, NOTES_LIMIT, startSelfUpdate, type SelfUpdateState, type UpdateHandle } from "./self_update_controller";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A handle whose download is driven step by step by the test.
function scriptedHandle(version: string) {
  const finished = deferred<void>();
  let report: (event: DownloadEvent) => void = () => {};
  const handle: UpdateHandle = {
    version,
    downloadAndInstall: (onEvent) => {
      report = onEvent;
      return finished.promise;
    },
  };
  return { handle, report: (event: DownloadEvent) => report(event), finished };
}

function setup() {
  const check = deferred<UpdateHandle | null>();
  const relaunch = vi.fn(() => Promise.resolve());
  const states: SelfUpdateState[] = [];
  const controller = startSelfUpdate({ check: () => check.promise, relaunch }, (s) => states.push(s));
  const last = () => states.at(-1)?.state ?? "checking";
  return { check, relaunch, states, controller, last };
}

describe("self-update banner", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("hides after 3 s when no update is found and stays idle past the timer", async () => {
    const { check, last, states } = setup();
    await vi.advanceTimersByTimeAsync(3000);
    check.resolve(null);
    await vi.advanceTimersByTimeAsync(CHECK_TIMEOUT_MS);
    expect(last()).toBe("idle");
    expect(states).toHaveLength(1);
  });

  it("goes idle at 10000 ms, not before, and a late update still shows the banner", async () => {
    const { check, last, states } = setup();
    await vi.advanceTimersByTimeAsync(CHECK_TIMEOUT_MS - 1);
    expect(last()).toBe("checking");
    await vi.advanceTimersByTimeAsync(1);
    expect(last()).toBe("idle");
    await vi.advanceTimersByTimeAsync(2000);
    check.resolve(scriptedHandle("1.4.2").handle);
    await vi.advanceTimersByTimeAsync(0);
    expect(states.at(-1)).toEqual({ state: "available", version: "1.4.2", progress: 0 });
  });

  it("logs a failed check and hides", async () => {
    const { check, last } = setup();
    check.reject("network down");
    await vi.advanceTimersByTimeAsync(0);
    expect(last()).toBe("idle");
    expect(console.error).toHaveBeenCalledWith("Update check failed:", "network down");
  });

  it("ignores every answer after removal", async () => {
    const { check, controller, states } = setup();
    controller.dispose();
    check.resolve(scriptedHandle("9.9.9").handle);
    await vi.advanceTimersByTimeAsync(CHECK_TIMEOUT_MS * 2);
    expect(states).toEqual([]);
  });

  it("downloads with rounded progress, then ready, then restarts", async () => {
    const { check, controller, states, relaunch, last } = setup();
    const update = scriptedHandle("1.4.2");
    check.resolve(update.handle);
    await vi.advanceTimersByTimeAsync(0);
    controller.downloadUpdate();
    expect(states.at(-1)).toEqual({ state: "downloading", version: "1.4.2", progress: 0 });
    update.report({ event: "Started", data: { contentLength: 2048 } });
    update.report({ event: "Progress", data: { chunkLength: 500 } });
    expect(states.at(-1)?.progress).toBe(24); // 24.41
    update.report({ event: "Progress", data: { chunkLength: 12 } });
    expect(states.at(-1)?.progress).toBe(25); // 512 of 2048
    update.report({ event: "Progress", data: { chunkLength: 10 } });
    expect(states.at(-1)?.progress).toBe(25); // 522 of 2048 = 25.49
    update.report({ event: "Progress", data: { chunkLength: 502 } }); // 1024 of 2048
    expect(states.at(-1)?.progress).toBe(50);
    update.report({ event: "Finished" });
    expect(states.at(-1)).toEqual({ state: "ready", version: "1.4.2", progress: 100 });
    update.finished.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(last()).toBe("ready");
    controller.installUpdate();
    expect(relaunch).toHaveBeenCalledTimes(1);
  });

  it("rounds halves upward", async () => {
    const { check, controller, states } = setup();
    const update = scriptedHandle("2.0.0");
    check.resolve(update.handle);
    await vi.advanceTimersByTimeAsync(0);
    controller.downloadUpdate();
    update.report({ event: "Started", data: { contentLength: 200 } });
    update.report({ event: "Progress", data: { chunkLength: 1 } });
    expect(states.at(-1)?.progress).toBe(1); // 0.5
    update.report({ event: "Progress", data: { chunkLength: 4 } });
    expect(states.at(-1)?.progress).toBe(3); // 2.5
  });

  it("keeps 0 % without a length until the finish report", async () => {
    const { check, controller, states } = setup();
    const update = scriptedHandle("2.0.0");
    check.resolve(update.handle);
    await vi.advanceTimersByTimeAsync(0);
    controller.downloadUpdate();
    update.report({ event: "Started", data: { contentLength: null } });
    update.report({ event: "Progress", data: { chunkLength: 4096 } });
    expect(states.at(-1)).toMatchObject({ state: "downloading", progress: 0 });
    update.report({ event: "Finished" });
    expect(states.at(-1)).toMatchObject({ state: "ready", progress: 100 });
  });

  it("turns ready into error when installation fails after the download", async () => {
    const { check, controller, last } = setup();
    const update = scriptedHandle("2.0.0");
    check.resolve(update.handle);
    await vi.advanceTimersByTimeAsync(0);
    controller.downloadUpdate();
    update.report({ event: "Finished" });
    update.finished.reject("signature mismatch");
    await vi.advanceTimersByTimeAsync(0);
    expect(last()).toBe("error");
  });

  it("shows the failure, tries again on request, and dismisses", async () => {
    const { check, controller, states, last } = setup();
    let attempt = deferred<void>();
    let downloads = 0;
    check.resolve({
      version: "2.1.0",
      downloadAndInstall: () => {
        downloads += 1;
        return attempt.promise;
      },
    });
    await vi.advanceTimersByTimeAsync(0);
    const failures: [unknown, string][] = [
      ["Update refused: the file is signed for \"darwin\", but this launcher runs on \"linux\"",
        "Update refused: the file is signed for \"darwin\", but this launcher runs on \"linux\""],
      [new Error("connection reset"), "connection reset"],
      [undefined, "unknown error"],
    ];
    for (const [rejection, shown] of failures) {
      controller.downloadUpdate();
      expect(states.at(-1)).toEqual({ state: "downloading", version: "2.1.0", progress: 0 });
      attempt.reject(rejection);
      await vi.advanceTimersByTimeAsync(0);
      expect(states.at(-1)).toEqual({ state: "error", version: "2.1.0", progress: 0, error: shown });
      attempt = deferred<void>();
    }
    expect(downloads).toBe(3);
    controller.dismiss();
    expect(last()).toBe("idle");
    controller.dismiss();
    expect(states.filter((s) => s.state === "idle")).toHaveLength(1);
  });

  it("announces an update the system brings but never downloads it", async () => {
    const { check, controller, states } = setup();
    let downloads = 0;
    check.resolve({ version: "2.1.0", systemManaged: true, downloadAndInstall: () => { downloads += 1; return Promise.resolve(); } });
    await vi.advanceTimersByTimeAsync(0);
    expect(states.at(-1)).toEqual({ state: "available", version: "2.1.0", progress: 0, systemManaged: true });
    controller.downloadUpdate();
    await vi.advanceTimersByTimeAsync(0);
    expect(downloads).toBe(0);
    expect(states).toHaveLength(1);
  });

  it("does nothing on Download without an update handle", async () => {
    const { check, controller, states } = setup();
    check.resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    controller.downloadUpdate();
    expect(states.map((s) => s.state)).toEqual(["idle"]);
  });

  it("offers the notes, cut at their limit, and none when the feed has only blanks", async () => {
    for (const [notes, shown] of [
      ["Faster downloads.\nFixes.", "Faster downloads.\nFixes."],
      ["x".repeat(NOTES_LIMIT + 50), `${"x".repeat(NOTES_LIMIT)}…`],
      ["  \n ", undefined],
      [null, undefined],
    ] as const) {
      const { check, states } = setup();
      check.resolve({ version: "2.1.0", notes, downloadAndInstall: () => Promise.resolve() });
      await vi.advanceTimersByTimeAsync(0);
      expect(states.at(-1)?.notes).toBe(shown);
    }
  });

  it("Later hides the offer and keeps that version hidden, while a newer one shows again", async () => {
    let postponed: string | null = null;
    const open = async (version: string) => {
      const states: SelfUpdateState[] = [];
      const controller = startSelfUpdate(
        {
          check: () => Promise.resolve({ version, downloadAndInstall: () => Promise.resolve() }),
          relaunch: () => Promise.resolve(),
          postponed: () => Promise.resolve(postponed),
          postpone: (later) => {
            postponed = later;
            return Promise.resolve();
          },
        },
        (s) => states.push(s),
      );
      await vi.advanceTimersByTimeAsync(0);
      return { controller, last: () => states.at(-1)?.state };
    };
    const first = await open("2.1.0");
    expect(first.last()).toBe("available");
    first.controller.later();
    expect(first.last()).toBe("idle");
    expect(postponed).toBe("2.1.0");
    expect((await open("2.1.0")).last()).toBe("idle");
    expect((await open("2.2.0")).last()).toBe("available");
  });

  it("a refused signature is no failure to try again", async () => {
    const { check, controller, states } = setup();
    check.resolve({ version: "2.1.0", downloadAndInstall: () => Promise.reject("Signature verification failed: signed with a different key") });
    await vi.advanceTimersByTimeAsync(0);
    controller.downloadUpdate();
    await vi.advanceTimersByTimeAsync(0);
    expect(states.at(-1)).toMatchObject({ state: "error", refused: true });
  });
});
