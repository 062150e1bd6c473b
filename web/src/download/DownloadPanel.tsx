// The bottom strip: progress meter, at most one notice, and Retry / Apply Update / Play.

import { PlayIcon, RetryIcon, TrayDownloadIcon, WarningIcon } from "../layout/icons";
import { speedCaption } from "./format_bytes";
import { ProgressMeter } from "./ProgressMeter";
import { useDownloadPanel } from "./use_download_panel";

export const UPDATE_WAITING_NOTICE = "A new update has been downloaded. Close the game to finish the update.";
export const GAME_RUNNING_WARNING = "The game is still running! You must close it before the update can be applied.";
export const APPLYING_NOTICE = "Applying update...";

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
  if (pending) notice = gameRunningWarning ? <Notice text={GAME_RUNNING_WARNING} warning /> : <Notice text={UPDATE_WAITING_NOTICE} />;
  else if (state === "applying") notice = <Notice text={APPLYING_NOTICE} />;

  return (
    <section className="download-panel" data-state={state} data-phase={download.phase}>
      <ProgressMeter value={download.overallProgress} caption={speedCaption(state, download.phase, download.speed)} />
      {notice}
      <div className="button-row">
        {state === "error" && (
          <button type="button" className="retry-button" onClick={startDownload}>
            <RetryIcon />
            Retry
          </button>
        )}
        {pending ? (
          <button type="button" className="main-button btn-primary glow" onClick={applyUpdate}>
            <TrayDownloadIcon />
            Apply Update
          </button>
        ) : (
          <button
            type="button"
            className={ready ? "main-button btn-primary glow" : "main-button btn-primary"}
            disabled={!ready}
            onClick={() => void launchGame()}
          >
            <PlayIcon />
            Play
          </button>
        )}
      </div>
    </section>
  );
}
