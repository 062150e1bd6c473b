// The bottom strip: status line, progress meter, at most one notice, and the buttons of the moment.

import { useRef, useState } from "react";
import { messages } from "../i18n/catalog";
import { CloseIcon, PauseIcon, PlayIcon, RetryIcon, TrayDownloadIcon, WarningIcon } from "../layout/icons";
import { classifyFailure, failureSentence } from "./failure_kind";
import { TEXTS } from "./player_texts";
import { ProgressMeter } from "./ProgressMeter";
import { progressCaption, reconnectCaption, statusAnnouncement, statusLine } from "./run_status";
import { useDownloadPanel, type LaunchState } from "./use_download_panel";
import { useFocusKept } from "./use_focus_kept";
import { copyText } from "../layout/copy_text";

interface NoticeProps {
  text: string;
  warning?: boolean;
  details?: string[];
}

function Notice({ text, warning = false, details }: NoticeProps) {
  const [open, setOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const shown = useRef<HTMLPreElement>(null);
  const copy = () => {
    void copyText((details ?? []).join("\n"), shown.current).then((done) => {
      setCopied(done);
      if (done) window.setTimeout(() => setCopied(false), 2000);
    });
  };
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
        <button type="button" className="details-toggle" onClick={copy} data-testid="copy-details">
          {copied ? TEXTS.detailsCopied : TEXTS.copyDetails}
        </button>
      )}
      {open && details && (
        <pre className="failure-details" data-testid="failure-details" ref={shown}>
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
    playable,
    pending,
    gameRunningWarning,
    launch,
    currentSpeed,
    retrySecondsLeft,
    actionFailure,
    retryRun,
    pauseDownload,
    cancelCheck,
    applyUpdate,
    launchGame,
  } = useDownloadPanel();
  const { state } = download;
  const panel = useRef<HTMLElement>(null);
  useFocusKept(panel);
  // An offer refused for its signature stays explained while the installed version is offered instead.
  const refusedOffer = state === "offline" && download.errors.length > 0 && classifyFailure(download.errors[0]) === "unsigned_content";
  const failures = actionFailure ? [actionFailure] : state === "error" || refusedOffer ? download.errors : [];

  let notice = null;
  if (pending) notice = gameRunningWarning ? <Notice text={messages.gameRunning} warning /> : <Notice text={messages.updateWaiting} />;
  else if (state === "applying") notice = <Notice text={messages.applyingUpdate} />;
  else if (failures.length > 0) notice = <Notice key={failures.join("\n")} text={failureSentence(failures[0])} warning details={failures} />;
  else if (state === "offline") notice = <Notice text={TEXTS.offlinePlayable} />;
  else if (state === "checking" && download.installVerified) notice = <Notice text={TEXTS.installVerified} />;

  // A pause also ends the wait before the next attempt at once, keeping the bytes received.
  const pausable =
    state === "downloading" && (download.step === "downloading" || download.step === "reconnecting" || download.step === "hdmap");
  const caption =
    download.step === "reconnecting" ? reconnectCaption(download, retrySecondsLeft) : progressCaption(download, currentSpeed);
  // Launching… and Running are states, not actions: they keep the focus but start nothing.
  const busy = launch !== "idle";
  const canPlay = playable && !busy;

  return (
    <section
      ref={panel}
      tabIndex={-1}
      className="download-panel frosted-20"
      data-state={state}
      data-phase={download.phase}
      data-launch={launch}
    >
      {/* The visible line changes with every progress event; a screen reader hears only its steps. */}
      <div className="run-status" data-testid="run-status">
        {statusLine(download)}
      </div>
      <div className="visually-hidden" role="status" data-testid="run-announcement">
        {statusAnnouncement(download)}
      </div>
      <ProgressMeter
        value={download.overallProgress}
        caption={caption}
        // A wait for the next attempt or for a silent server is no progress either.
        moving={
          (state === "checking" || state === "downloading" || state === "applying") &&
          download.step !== "reconnecting" &&
          !download.stalled
        }
      />
      <div className="notice-slot">{notice}</div>
      <div className="button-row">
        {(state === "error" || state === "offline") && (
          <button type="button" className="retry-button" onClick={retryRun}>
            <RetryIcon />
            {messages.retry}
          </button>
        )}
        {state === "paused" && (
          <button type="button" className="retry-button" onClick={retryRun}>
            <PlayIcon />
            {TEXTS.resume}
          </button>
        )}
        {state === "checking" && launch === "idle" && (
          <button type="button" className="retry-button" onClick={cancelCheck}>
            <CloseIcon />
            {TEXTS.cancel}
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
            disabled={!playable && !busy}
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
