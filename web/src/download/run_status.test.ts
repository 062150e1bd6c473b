import { describe, expect, it } from "vitest";
import { initialDownloadState, type DownloadState } from "./download_state";
import { SpeedWindow, formatDuration, formatSize, progressCaption, reconnectCaption, statusAnnouncement, statusLine } from "./run_status";

const MB = 1e6;
const GB = 1e9;

const at = (fields: Partial<DownloadState>): DownloadState => ({ ...initialDownloadState, ...fields });

describe("statusLine: one status per step of a whole run", () => {
  it.each<[string, Partial<DownloadState>, string]>([
    ["page start", { state: "idle" }, "Checking files…"],
    ["checking", { state: "checking" }, "Checking files…"],
    ["checking a verified install", { state: "checking", installVerified: true }, "Checking for updates…"],
    ["reading every file", { state: "checking", verify: { checked: 120, total: 4000 } }, "Verifying 120 of 4000 files"],
    ["client download", { state: "downloading", step: "downloading", received: 312 * MB, total: 1.02 * GB }, "Downloading 312 MB of 1.02 GB"],
    ["unpacking", { state: "downloading", step: "unpacking" }, "Unpacking…"],
    ["verifying", { state: "downloading", step: "verifying" }, "Verifying…"],
    ["waiting to reconnect", { state: "downloading", step: "reconnecting" }, "Reconnecting…"],
    ["HD map", { state: "downloading", step: "hdmap", phase: "hdmap" }, "Updating HD map…"],
    ["applying, unpacking", { state: "applying", step: "unpacking" }, "Unpacking…"],
    ["complete", { state: "complete" }, "Ready to play"],
    ["up to date", { state: "up-to-date" }, "Ready to play"],
    ["offline with a verified install", { state: "offline" }, "Ready to play"],
    ["paused", { state: "paused" }, "Download paused"],
    ["failed", { state: "error" }, "Update failed"],
    ["update waiting", { state: "pending_update" }, ""],
  ])("%s", (_name, fields, line) => {
    expect(statusLine(at(fields))).toBe(line);
  });
});

describe("statusAnnouncement: the step without its moving figures", () => {
  it.each<[string, Partial<DownloadState>, string]>([
    ["client download, early", { state: "downloading", step: "downloading", received: 1 * MB, total: 1.02 * GB }, "Downloading the game…"],
    ["client download, later", { state: "downloading", step: "downloading", received: 900 * MB, total: 1.02 * GB }, "Downloading the game…"],
    ["unpacking", { state: "downloading", step: "unpacking" }, "Unpacking…"],
    ["reading every file", { state: "checking", verify: { checked: 120, total: 4000 } }, "Verifying files…"],
    ["HD map", { state: "downloading", step: "hdmap", phase: "hdmap" }, "Updating HD map…"],
    ["paused", { state: "paused", step: "downloading", received: 5 * MB, total: 10 * MB }, "Download paused"],
    ["complete", { state: "complete" }, "Ready to play"],
  ])("%s", (_name, fields, line) => {
    expect(statusAnnouncement(at(fields))).toBe(line);
  });
});

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [500, "500 B"],
    [8500, "8.5 KB"],
    [7.81 * MB, "7.81 MB"],
    [144 * MB, "144 MB"],
    [999.7 * MB, "1 GB"],
    [312.4 * MB, "312 MB"],
    [1.02 * GB, "1.02 GB"],
    [45.25 * MB, "45.3 MB"],
  ])("%d → %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("formatDuration", () => {
  it.each([
    [0.2, "1 s"],
    [45, "45 s"],
    [59.5, "1 min 0 s"],
    [130, "2 min 10 s"],
    [3900, "1 h 5 min"],
  ])("%d s → %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe("progressCaption", () => {
  it.each<[string, Partial<DownloadState>, number, string | null]>([
    ["client with time left", { state: "downloading", step: "downloading", received: 40 * MB, total: 100 * MB }, 2 * MB, "2 MB/s · 30 s left"],
    ["HD map keeps its prefix", { state: "downloading", step: "hdmap", phase: "hdmap", received: 0, total: 10 * MB }, 1 * MB, "HD map · 1 MB/s · 10 s left"],
    ["no speed yet", { state: "downloading", step: "downloading", received: 0, total: 10 }, 0, "0 B/s"],
    ["all bytes in", { state: "downloading", step: "downloading", received: 10, total: 10 }, 5, "5 B/s"],
    ["unpacking shows none", { state: "downloading", step: "unpacking" }, 5, null],
    ["applying shows none", { state: "applying", step: "downloading", received: 1, total: 10 }, 5, null],
    ["paused shows none", { state: "paused", step: "downloading" }, 5, null],
    ["stalled: waiting for the server instead of a speed that is no longer true", { state: "downloading", step: "downloading", received: 40 * MB, total: 100 * MB, stalled: true }, 2 * MB, "Waiting for the server…"],
  ])("%s", (_name, fields, speed, caption) => {
    expect(progressCaption(at(fields), speed)).toBe(caption);
  });
});

describe("reconnectCaption", () => {
  const retry = { attempt: 2, attempts: 4, seconds: 2.4, reason: "Attempt 1: Stream error: reset" };
  it.each<[string, Partial<DownloadState>, number, string | null]>([
    ["whole seconds left, rounded up", { state: "downloading", step: "reconnecting", retry }, 2.4, "Next try in 3 s (attempt 2 of 4)"],
    ["the last moment", { state: "downloading", step: "reconnecting", retry }, 0.01, "Next try in 1 s (attempt 2 of 4)"],
    ["the wait is over", { state: "downloading", step: "reconnecting", retry }, -0.3, "Next try in 0 s (attempt 2 of 4)"],
    ["bytes flow again", { state: "downloading", step: "downloading", retry: null }, 1, null],
    ["paused during the wait", { state: "paused", step: "reconnecting", retry }, 1, null],
  ])("%s", (_name, fields, secondsLeft, caption) => {
    expect(reconnectCaption(at(fields), secondsLeft)).toBe(caption);
  });
});

describe("SpeedWindow", () => {
  it("tells the speed of the last seconds, not the average since the start", () => {
    const window = new SpeedWindow(5000);
    expect(window.add(0, 0)).toBeNull();
    expect(window.add(1000, 10 * MB)).toBe(10 * MB);
    // A slow stretch: after it, only the last five seconds count.
    window.add(6000, 11 * MB);
    window.add(11000, 12 * MB);
    expect(window.add(12000, 12.2 * MB)).toBeCloseTo((1.2 * MB) / 6, 0);
  });

  it("starts again when the count goes down (new attempt or next phase)", () => {
    const window = new SpeedWindow(5000);
    window.add(0, 0);
    window.add(1000, 50 * MB);
    expect(window.add(2000, 1 * MB)).toBeNull();
    expect(window.add(3000, 2 * MB)).toBe(1 * MB);
  });
});
