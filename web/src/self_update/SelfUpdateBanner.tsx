// The thin banner above the title bar that offers, downloads and installs a newer launcher.

import { useLayoutEffect, useRef, useState } from "react";
import { fill, messages, splitTemplate } from "../i18n/catalog";
import { checkForUpdate, relaunch } from "../native/bridge";
import { readPostponedUpdate, writePostponedUpdate } from "../settings/settings_store";
import { initialSelfUpdateState, startSelfUpdate, type SelfUpdateController, type SelfUpdater } from "./self_update_controller";

const shellUpdater: SelfUpdater = { check: checkForUpdate, relaunch, postponed: readPostponedUpdate, postpone: writePostponedUpdate };

export function SelfUpdateBanner({ updater = shellUpdater }: { updater?: SelfUpdater }) {
  const [banner, setBanner] = useState(initialSelfUpdateState);
  const controller = useRef<SelfUpdateController | null>(null);

  useLayoutEffect(() => {
    const started = startSelfUpdate(updater, setBanner);
    controller.current = started;
    return () => started.dispose();
  }, [updater]);

  if (banner.state === "checking" || banner.state === "idle") return null;

  return (
    <section className="self-update-banner" data-state={banner.state} aria-label={messages.launcherUpdate}>
      {banner.state === "available" && (
        <>
          <span className="banner-text">
            {splitTemplate(messages.launcherUpdateAvailable).map((part, index) =>
              index % 2 === 0 ? part : <span key={index} className="banner-version">v{banner.version}</span>,
            )}
          </span>
          {banner.notes && (
            <details className="banner-notes">
              <summary>{messages.launcherUpdateNotes}</summary>
              <div className="banner-notes-text" tabIndex={0} role="region" aria-label={messages.launcherUpdateNotes}>
                {banner.notes}
              </div>
            </details>
          )}
          {banner.systemManaged ? (
            <span className="banner-note">{messages.launcherUpdatesFromSystem}</span>
          ) : (
            <button type="button" className="btn-primary btn-small" onClick={() => controller.current?.downloadUpdate()}>
              {messages.downloadLauncherUpdate}
            </button>
          )}
          <button type="button" className="btn-small" onClick={() => controller.current?.later()}>
            {messages.launcherUpdateLater}
          </button>
        </>
      )}
      {banner.state === "downloading" && (
        <>
          <span className="banner-text">{fill(messages.downloadingLauncherUpdate, { percent: banner.progress })}</span>
          <div className="linear-progress" role="progressbar" aria-label={messages.launcherUpdateProgress} aria-valuenow={banner.progress}>
            <div style={{ width: `${banner.progress}%` }} />
          </div>
        </>
      )}
      {banner.state === "ready" && (
        <>
          <span className="banner-text">{messages.launcherUpdateReady}</span>
          <button type="button" className="btn-primary btn-small" onClick={() => controller.current?.installUpdate()}>
            {messages.restartNow}
          </button>
        </>
      )}
      {banner.state === "error" && (
        <>
          {banner.refused ? (
            <span className="banner-text banner-error" title={banner.error}>
              {messages.launcherUpdateNotSigned}
            </span>
          ) : (
            <span className="banner-text banner-error">{fill(messages.launcherUpdateFailed, { error: banner.error ?? "" })}</span>
          )}
          {!banner.refused && (
            <button type="button" className="btn-primary btn-small" onClick={() => controller.current?.downloadUpdate()}>
              {messages.retryLauncherUpdate}
            </button>
          )}
          <button type="button" className="btn-small" onClick={() => controller.current?.dismiss()}>
            {messages.dismissLauncherUpdate}
          </button>
        </>
      )}
    </section>
  );
}
