// What the panel says about a run: the status line, the current speed over the last seconds and the time left.

import type { DownloadState } from "./download_state";
import { messages } from "../i18n/catalog";
import { formatBytes } from "./format_bytes";
import { TEXTS } from "./player_texts";

/** A byte count with three significant digits: "312 MB", "1.02 GB", "8.5 KB". */
export function formatSize(bytes: number): string {
  const whole = formatBytes(bytes, 0);
  const [number, unit] = whole.split(" ");
  const exact = parseFloat(formatBytes(bytes, 3));
  const decimals = exact < 10 ? 2 : exact < 100 ? 1 : 0;
  return decimals === 0 ? `${number} ${unit}` : `${parseFloat(exact.toFixed(decimals))} ${unit}`;
}

/** The status line above the bar for the panel's record. */
/**
 * What a screen reader is told about the run: the status line without the figures that change with every
 * progress event, so the announcement changes only when the run moves to another step.
 */
export function statusAnnouncement(download: DownloadState): string {
  if ((download.state === "downloading" || download.state === "applying") && download.step === "downloading") {
    return TEXTS.downloadingClient;
  }
  if (download.state === "checking" && download.verify) return TEXTS.verifyingFilesAnnouncement;
  return statusLine(download);
}

export function statusLine(download: DownloadState): string {
  switch (download.state) {
    case "idle":
      return TEXTS.checking;
    case "checking":
      // A verification says how far its reading is; the installed files known good leave only the update check.
      if (download.verify) return TEXTS.verifyingFiles(download.verify.checked, download.verify.total);
      return download.installVerified ? TEXTS.checkingUpdates : TEXTS.checking;
    case "up-to-date":
    case "complete":
    case "offline":
      return TEXTS.readyToPlay;
    case "paused":
      return TEXTS.paused;
    case "error":
      return TEXTS.failed;
    case "pending_update":
      return "";
    case "downloading":
    case "applying":
      break;
  }
  switch (download.step) {
    case "unpacking":
      return TEXTS.unpacking;
    case "verifying":
      return TEXTS.verifying;
    case "reconnecting":
      return TEXTS.reconnecting;
    case "hdmap":
      return TEXTS.updatingHdMap;
    case "downloading":
      return TEXTS.downloading(formatSize(download.received), formatSize(download.total));
    default:
      return TEXTS.checking;
  }
}

/** "45 s", "2 min 10 s", "1 h 5 min"; rounded up to whole seconds. */
export function formatDuration(seconds: number): string {
  const whole = Math.max(1, Math.ceil(seconds));
  if (whole < 60) return TEXTS.seconds(whole);
  if (whole < 3600) return TEXTS.minutesSeconds(Math.floor(whole / 60), whole % 60);
  return TEXTS.hoursMinutes(Math.floor(whole / 3600), Math.floor((whole % 3600) / 60));
}

/** The caption under the bar while bytes arrive: speed, and the time left when it can be told. */
export function progressCaption(download: DownloadState, speed: number): string | null {
  if (download.state !== "downloading" || (download.step !== "downloading" && download.step !== "hdmap")) return null;
  if (download.stalled) return TEXTS.waitingForServer;
  const prefix = download.phase === "hdmap" ? messages.hdMapPrefix : "";
  const rate = `${prefix}${formatBytes(speed)}/s`;
  const remaining = download.total - download.received;
  if (!(speed > 0) || !(remaining > 0)) return rate;
  return `${rate} · ${TEXTS.timeLeft(formatDuration(remaining / speed))}`;
}

/** The caption under the bar while the run waits to reconnect: the seconds left and the attempt to come. */
export function reconnectCaption(download: DownloadState, secondsLeft: number): string | null {
  if (download.state !== "downloading" || download.step !== "reconnecting" || !download.retry) return null;
  const { attempt, attempts } = download.retry;
  return TEXTS.nextTry(Math.max(0, Math.ceil(secondsLeft)), attempt, attempts);
}

/**
 * The speed over the last few seconds, from the byte counts of the progress events and when they arrived.
 * A count that goes down (a new attempt or the next phase) starts the window again.
 */
export class SpeedWindow {
  private samples: { at: number; received: number }[] = [];

  constructor(private readonly spanMs = 5000) {}

  reset(): void {
    this.samples = [];
  }

  /** Adds one progress report; answers the current speed in bytes per second, or null while it can't be told. */
  add(atMs: number, received: number): number | null {
    const last = this.samples[this.samples.length - 1];
    if (last && received < last.received) this.samples = [];
    this.samples.push({ at: atMs, received });
    while (this.samples.length > 2 && atMs - this.samples[1].at >= this.spanMs) this.samples.shift();
    const first = this.samples[0];
    const elapsed = (atMs - first.at) / 1000;
    if (this.samples.length < 2 || elapsed <= 0) return null;
    return (received - first.received) / elapsed;
  }
}
