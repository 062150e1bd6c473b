// The launcher self-update flow behind the banner: check with a time limit, download with progress, restart.

import type { DownloadEvent } from "../native/bridge";

export type SelfUpdateStatus = "checking" | "idle" | "available" | "downloading" | "ready" | "error";

export interface SelfUpdateState {
  state: SelfUpdateStatus;
  version: string;
  progress: number;
  /** In "error": what went wrong with the download or installation, as the shell reported it. */
  error?: string;
  /** In "available": the update comes from the system's package manager, so nothing is offered to download. */
  systemManaged?: boolean;
  /** The release notes of the offered version, cut at NOTES_LIMIT characters; absent when the feed has none. */
  notes?: string;
  /** In "error": the update failed its signature check, so trying again cannot help. */
  refused?: boolean;
}

export interface UpdateHandle {
  version: string;
  /** The launcher may not replace itself; the system's package manager brings the update. */
  systemManaged?: boolean;
  /** The feed's release notes. */
  notes?: string | null;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>;
}

export interface SelfUpdater {
  check(): Promise<UpdateHandle | null>;
  relaunch(): Promise<void>;
  /** The version the player put off with "Later", if any; its offer is not shown again. */
  postponed?(): Promise<string | null>;
  postpone?(version: string): Promise<void>;
}

export const CHECK_TIMEOUT_MS = 10000;
export const CHECK_FAILED_LOG = "Update check failed:";
/** The longest release notes shown; a feed's longer text is cut there with an ellipsis. */
export const NOTES_LIMIT = 2000;
/** How the shell's refusal of an update whose signature does not verify begins. */
export const SIGNATURE_REFUSAL_PREFIX = "Signature verification failed: ";

function boundedNotes(notes: string | null | undefined): string | undefined {
  const text = typeof notes === "string" ? notes.trim() : "";
  if (text.length === 0) return undefined;
  return text.length > NOTES_LIMIT ? `${text.slice(0, NOTES_LIMIT)}…` : text;
}

export const initialSelfUpdateState: SelfUpdateState = { state: "checking", version: "", progress: 0 };

export interface SelfUpdateController {
  /** Also the retry after a failed download or installation. */
  downloadUpdate(): void;
  /** Hides the banner after a failure, for the rest of the page's life. */
  dismiss(): void;
  /** Hides the offer, and keeps it hidden until a newer version is offered. */
  later(): void;
  installUpdate(): void;
  /** Cancels the timer; answers that arrive later are ignored. */
  dispose(): void;
}

/** The shell rejects with a text; anything else is shown as well as it can be. */
function failureText(error: unknown): string {
  if (typeof error === "string" && error.length > 0) return error;
  if (error instanceof Error && error.message.length > 0) return error.message;
  return "unknown error";
}

/** Starts the check at once; every change of the record is handed to onChange. */
export function startSelfUpdate(updater: SelfUpdater, onChange: (state: SelfUpdateState) => void): SelfUpdateController {
  let current = initialSelfUpdateState;
  let handle: UpdateHandle | null = null;
  let disposed = false;

  const update = (next: Partial<SelfUpdateState>) => {
    if (disposed) return;
    current = { ...current, ...next };
    onChange(current);
  };

  const timer = setTimeout(() => {
    if (current.state === "checking") update({ state: "idle" });
  }, CHECK_TIMEOUT_MS);

  // A stored "Later" that cannot be read hides nothing.
  const postponed = (updater.postponed?.() ?? Promise.resolve(null)).catch(() => null);
  updater.check().then(
    async (found) => {
      if (disposed) return;
      if (found && (await postponed) !== found.version) {
        handle = found;
        const notes = boundedNotes(found.notes);
        update({
          state: "available",
          version: found.version,
          progress: 0,
          ...(found.systemManaged ? { systemManaged: true } : {}),
          ...(notes ? { notes } : {}),
        });
      } else {
        update({ state: "idle" });
      }
    },
    (error: unknown) => {
      if (disposed) return;
      console.error(CHECK_FAILED_LOG, error);
      update({ state: "idle" });
    },
  );

  return {
    downloadUpdate() {
      if (!handle || handle.systemManaged) return;
      update({ state: "downloading", progress: 0, error: undefined, refused: undefined });
      let received = 0;
      let total = 0;
      handle
        .downloadAndInstall((event) => {
          switch (event.event) {
            case "Started":
              total = event.data.contentLength ?? 0;
              break;
            case "Progress":
              received += event.data.chunkLength;
              // Math.round rounds halves upward, as the banner wants.
              if (total > 0) update({ progress: Math.round((received / total) * 100) });
              break;
            case "Finished":
              update({ state: "ready", progress: 100 });
              break;
          }
        })
        .catch((error: unknown) => {
          const text = failureText(error);
          update({ state: "error", error: text, ...(text.startsWith(SIGNATURE_REFUSAL_PREFIX) ? { refused: true } : {}) });
        });
    },
    dismiss() {
      if (current.state === "error") update({ state: "idle", error: undefined });
    },
    later() {
      if (current.state !== "available") return;
      updater.postpone?.(current.version).catch((error: unknown) => console.error("Later not saved:", error));
      update({ state: "idle" });
    },
    installUpdate() {
      updater.relaunch().catch((error: unknown) => console.error("Restart failed:", error));
    },
    dispose() {
      disposed = true;
      clearTimeout(timer);
    },
  };
}
