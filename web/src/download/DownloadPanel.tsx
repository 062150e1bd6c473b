// The bottom strip: progress meter, at most one notice, and Retry / Apply Update / Play.

import { messages } from "../i18n/catalog";
import { PlayIcon, RetryIcon, TrayDownloadIcon, WarningIcon } from "../layout/icons";
import { speedCaption } from "./format_bytes";
import { ProgressMeter } from "./ProgressMeter";
import { useDownloadPanel } from "./use_download_panel";

function Notice({ text, warning = false }: { text: string; warning?: boolean }) {
  return (
    <div className={warning ? "notice warning" : "notice"} role={warning ? "alert" : "status"}>
      {warning ? <WarningIcon size={22} /> : <TrayDownloadIcon size={22} />}
      <span className="notice-text">{text}</span>
    </div>
  );
}

export function DownloadPanel() {
  const { download, ready, pending, gameRunningWarning, startDownload, applyUpdate, launchGame } = useDownloadPanel();
  const { state } = download;

  let notice = null;
  if (pending) notice = gameRunningWarning ? <Notice text={messages.gameRunning} warning /> : <Notice text={messages.updateWaiting} />;
  else if (state === "applying") notice = <Notice text={messages.applyingUpdate} />;

  return (
    <section className="download-panel" data-state={state} data-phase={download.phase}>
      <ProgressMeter value={download.overallProgress} caption={speedCaption(state, download.phase, download.speed, messages)} />
      {notice}
      <div className="button-row">
        {state === "error" && (
          <button type="button" className="retry-button" onClick={startDownload}>
            <RetryIcon />
            {messages.retry}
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
            className={ready ? "main-button btn-primary glow" : "main-button btn-primary"}
            disabled={!ready}
            onClick={() => void launchGame()}
          >
            <PlayIcon />
            {messages.play}
          </button>
        )}
      </div>
    </section>
  );
}
