// Closing the window: a running download is paused first, so its partial archive stays for the next start.

import { appWindow, errorText, invoke } from "../native/bridge";

// The answer of the running "start_download", while one runs.
let runningDownload: Promise<unknown> | null = null;

// How long the close waits for the paused run to end; the native side stops a transfer at once.
export const PAUSE_BEFORE_CLOSE_MS = 3000;

export function trackDownload(run: Promise<unknown>): void {
  const settled = run.then(
    () => undefined,
    () => undefined,
  );
  runningDownload = settled;
  void settled.then(() => {
    if (runningDownload === settled) runningDownload = null;
  });
}

export function isDownloadRunning(): boolean {
  return runningDownload !== null;
}

/** Pauses a running download, waits for it to end (at most PAUSE_BEFORE_CLOSE_MS), then closes the window. */
export async function closeWindow(): Promise<void> {
  const run = runningDownload;
  if (run) {
    await invoke("cancel_download").catch((error: unknown) => console.error("Pause failed:", errorText(error)));
    await Promise.race([run, new Promise((resolve) => setTimeout(resolve, PAUSE_BEFORE_CLOSE_MS))]);
  }
  await appWindow.close().catch((error: unknown) => console.error("Window close failed:", errorText(error)));
}
