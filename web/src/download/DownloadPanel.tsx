// The bottom strip: status line, progress meter, at most one notice, and the buttons of the moment.

import { useState } from "react";
import { messages } from "../i18n/catalog";
import { PauseIcon, PlayIcon, RetryIcon, TrayDownloadIcon, WarningIcon } from "../layout/icons";
import { classifyFailure, failureSentence } from "./failure_kind";
import { TEXTS } from "./player_texts";
import { ProgressMeter } from "./ProgressMeter";
import { progressCaption, reconnectCaption, statusLine } from "./run_status";
import { useDownloadPanel, type LaunchState } from "./use_download_panel";

interface NoticeProps {
  text: string;
  warning?: boolean;
  details?: string[];
}

function Notice({ text, warning = false, details }: NoticeProps) {
  const [open, setOpen] = useState(false);
  return (
    <div className={warning ? "notice warning" : "notice"} role={warning ? "alert" : "status"}>
      {warning ? <WarningIcon size={22} /> : <TrayDownloadIcon size={22} />}
      <span className="notice-text">{text}</span>
      {details && details.length > 0 && (
        <button type="button" className="details-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? TEXTS.hideDetails : TEXTS.details}
        </button>
      )}
      {open && details && (
        <pre className="failure-details" data-testid="failure-details">
          {details.join("\n")}
        </pre>
      )}
    </div>
  );
}

function playLabel(launch: LaunchState): string {
  if (launch === "launching") return TEXTS.launching;
  if (launch === "running") return TEXTS.running;
  return messages.play;
}

export function DownloadPanel() {
  const {
    download,
    ready,
    pending,
    gameRunningWarning,
    launch,
    currentSpeed,
    retrySecondsLeft,
    actionFailure,
    startDownload,
    pauseDownload,
    applyUpdate,
    launchGame,
  } = useDownloadPanel();
  const { state } = download;
  // An offer refused for its signature stays explained while the installed version is offered instead.
  const refusedOffer = state === "offline" && download.errors.length > 0 && classifyFailure(download.errors[0]) === "unsigned_content";
  const failures = actionFailure ? [actionFailure] : state === "error" || refusedOffer ? download.errors : [];

  let notice = null;
  if (pending) notice = gameRunningWarning ? <Notice text={messages.gameRunning} warning /> : <Notice text={messages.updateWaiting} />;
  else if (state === "applying") notice = <Notice text={messages.applyingUpdate} />;
  else if (failures.length > 0) notice = <Notice key={failures.join("\n")} text={failureSentence(failures[0])} warning details={failures} />;
  else if (state === "offline") notice = <Notice text={TEXTS.offlinePlayable} />;

  // A pause also ends the wait before the next attempt at once, keeping the bytes received.
  const pausable =
    state === "downloading" && (download.step === "downloading" || download.step === "reconnecting" || download.step === "hdmap");
  const caption =
    download.step === "reconnecting" ? reconnectCaption(download, retrySecondsLeft) : progressCaption(download, currentSpeed);
  // Launching… and Running are states, not actions: they keep the focus but start nothing.
  const busy = launch !== "idle";
  const canPlay = ready && !busy;

  return (
    <section className="download-panel frosted-20" data-state={state} data-phase={download.phase} data-launch={launch}>
      <div className="run-status" data-testid="run-status" aria-live="polite">
        {statusLine(download)}
      </div>
      <ProgressMeter value={download.overallProgress} caption={caption} />
      <div className="notice-slot">{notice}</div>
      <div className="button-row">
        {(state === "error" || state === "offline") && (
          <button type="button" className="retry-button" onClick={startDownload}>
            <RetryIcon />
            {messages.retry}
          </button>
        )}
        {state === "paused" && (
          <button type="button" className="retry-button" onClick={startDownload}>
            <PlayIcon />
            {TEXTS.resume}
          </button>
        )}
        {pausable && (
          <button type="button" className="retry-button" onClick={pauseDownload}>
            <PauseIcon />
            {TEXTS.pause}
          </button>
        )}
        {pending ? (
          <button type="button" className="main-button btn-primary glow" onClick={applyUpdate}>
            <TrayDownloadIcon />
            {messages.applyUpdate}
          </button>
        ) : (
          <button
            type="button"
            className={canPlay ? "main-button btn-primary glow" : "main-button btn-primary"}
            disabled={!ready && !busy}
            aria-disabled={busy || undefined}
            // The second click of a double click is no deliberate start of another client.
            onClick={(event) => canPlay && event.detail <= 1 && void launchGame()}
          >
            {!busy && <PlayIcon />}
            {playLabel(launch)}
          </button>
        )}
      </div>
    </section>
  );
}
