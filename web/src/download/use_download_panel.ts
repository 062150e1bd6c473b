// The download panel's behaviour: events, commands, client choice, auto-play once and close after launch.

import { useCallback, useEffect, useReducer, useRef } from "react";
import { appWindow, errorText, invoke, listen } from "../native/bridge";
import { readSetting } from "../settings/settings_store";
import {
  hasPendingUpdate,
  initialPanelRecord,
  isReady,
  panelReducer,
  type DownloadComplete,
  type DownloadProgress,
} from "./download_state";
import { pickClientName } from "./pick_client_name";

export const PENDING_UPDATE_MARKER = "PENDING_UPDATE:";
export const CLOSE_AFTER_LAUNCH_MS = 2000;

export function useDownloadPanel() {
  const [{ download, gameRunningWarning }, dispatch] = useReducer(panelReducer, initialPanelRecord);
  const clientName = useRef("");
  const autoPlayTried = useRef(false);
  const ready = isReady(download);
  const pending = hasPendingUpdate(download);

  const startDownload = useCallback(() => {
    dispatch({ type: "start" });
    invoke("start_download").catch((error: unknown) => dispatch({ type: "start_failed", error: errorText(error) }));
  }, []);

  const applyUpdate = useCallback(() => {
    dispatch({ type: "apply" });
    invoke("apply_update").catch((error: unknown) => dispatch({ type: "apply_failed", error: errorText(error) }));
  }, []);

  const launchGame = useCallback(async () => {
    const name = clientName.current;
    if (!name) return;
    try {
      await invoke("start_game", { clientName: name });
    } catch (error) {
      const text = errorText(error);
      if (text.includes(PENDING_UPDATE_MARKER)) console.warn("Game launch blocked: pending update");
      else console.error("Failed to start game:", text);
      return;
    }
    const closeOnLaunch = await readSetting("closeOnLaunch").catch(() => true);
    if (closeOnLaunch) {
      setTimeout(() => {
        appWindow.close().catch((error: unknown) => console.error("Window close failed:", errorText(error)));
      }, CLOSE_AFTER_LAUNCH_MS);
    }
  }, []);

  useEffect(() => {
    let removed = false;
    const unlisteners: (() => void)[] = [];
    const subscriptions = [
      listen<DownloadProgress>("download-progress", ({ payload }) => dispatch({ type: "progress", payload })),
      listen<DownloadComplete>("download-complete", ({ payload }) => dispatch({ type: "complete", payload })),
      listen<null>("update-staged", () => dispatch({ type: "staged" })),
    ].map((subscription) =>
      subscription.then(
        (unlisten) => (removed ? unlisten() : unlisteners.push(unlisten)),
        (error: unknown) => console.error("Event subscription failed:", errorText(error)),
      ),
    );
    // The first check starts once the events are heard, so no early progress is lost.
    Promise.all(subscriptions).then(() => {
      if (!removed) startDownload();
    });
    pickClientName({
      clients: () => invoke("get_config", { key: "CLIENTS" }),
      graphicsEngine: () => invoke("get_graphics_engine"),
    }).then((name) => {
      clientName.current = name;
    });
    return () => {
      removed = true;
      unlisteners.forEach((unlisten) => unlisten());
    };
  }, [startDownload]);

  useEffect(() => {
    if (!ready || autoPlayTried.current) return;
    autoPlayTried.current = true;
    readSetting("autoPlay")
      .catch(() => false)
      .then((autoPlay) => {
        if (autoPlay) void launchGame();
      });
  }, [ready, launchGame]);

  return { download, ready, pending, gameRunningWarning, startDownload, applyUpdate, launchGame };
}
