// The download panel's behaviour: events, commands, client choice, auto-play once, one start per deliberate
// click, pause and resume, a check that can be stopped, Play for a verified install while the check runs,
// offline Play, a verification of the installed files, and close after launch. Progress is drawn at most four
// times a second.

import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState } from "react";
import { appWindow, errorText, invoke, listen } from "../native/bridge";
import { readSetting } from "../settings/settings_store";
import {
  hasPendingUpdate,
  initialPanelRecord,
  isPlayable,
  isReady,
  panelReducer,
  type DownloadComplete,
  type DownloadProgress,
  type DownloadRetry,
  type DownloadStalled,
  type DownloadStep,
  type VerifyProgress,
} from "./download_state";
import { PAUSED_TEXT, classifyFailure, mayPlayInstalled } from "./failure_kind";
import { failureReported, repairStarted, verifyStarted } from "./panel_events";
import { pickClientName } from "./pick_client_name";
import { SpeedWindow } from "./run_status";
import { trackDownload } from "./window_close";

export const PENDING_UPDATE_MARKER = "PENDING_UPDATE:";
// The start of the native refusal while a client started from this installation runs.
export const GAME_RUNNING_MARKER = "The game is already running";
export const CLOSE_AFTER_LAUNCH_MS = 2000;
// While the game runs the panel asks every few seconds whether it still does; a cheap native query.
export const RUNNING_POLL_MS = 3000;
// The window passes the figures on about four times a second; the bar and its caption are drawn at most this often, since every
// redraw costs the web process a repaint and nobody reads figures that change faster.
export const PROGRESS_DRAW_MS = 500;

/** "idle": Play; "launching": the start was asked for; "running": a client started from this installation runs. */
export type LaunchState = "idle" | "launching" | "running";

type RunCommand = "start_download" | "repair_client" | "verify_client";

export function useDownloadPanel() {
  const [{ download, gameRunningWarning }, dispatch] = useReducer(panelReducer, initialPanelRecord);
  const [launch, setLaunch] = useState<LaunchState>("idle");
  const [currentSpeed, setCurrentSpeed] = useState(0);
  // Seconds until the next attempt while the run waits to reconnect, counted down on the page.
  const [retrySecondsLeft, setRetrySecondsLeft] = useState(0);
  // The failure shown besides the run's own errors: a refused launch or repair.
  const [actionFailure, setActionFailure] = useState<string | null>(null);
  const clientName = useRef("");
  const autoPlayTried = useRef(false);
  // Set while a start is asked for and while the game runs: nothing starts another client then.
  const launching = useRef(false);
  const running = useRef(false);
  const speedWindow = useRef(new SpeedWindow());
  // Play was asked for while the run only checked a verified install: the check is stopped first.
  const playAfterCheck = useRef(false);
  const checkingVerified = useRef(false);
  // A verification that failed or was paused is taken up again as a verification by Retry and Resume.
  const lastRunVerified = useRef(false);
  const ready = isReady(download);
  const playable = isPlayable(download);
  const pending = hasPendingUpdate(download);

  useEffect(() => {
    checkingVerified.current = download.state === "checking" && download.installVerified;
  }, [download]);

  // Progress is drawn at most every PROGRESS_DRAW_MS with the latest figures, however often it arrives; every other
  // event, and a run's answer, draws the progress before it first, so the order stays as sent.
  const progressFrame = useRef<{
    pending: { payload: DownloadProgress; speed: number | null } | null;
    timer: ReturnType<typeof setTimeout> | 0;
    lastDraw: number;
  }>({ pending: null, timer: 0, lastDraw: -Infinity });
  const drawProgress = useCallback(() => {
    const held = progressFrame.current;
    if (held.timer) clearTimeout(held.timer);
    held.timer = 0;
    if (!held.pending) return;
    const { payload, speed } = held.pending;
    held.pending = null;
    held.lastDraw = performance.now();
    dispatch({ type: "progress", payload });
    if (payload.total > 0) setCurrentSpeed(speed ?? payload.speed);
  }, []);

  // Starts the chosen client; the caller has set `launching` and shows "launching".
  const startGame = useCallback(async (name: string) => {
    try {
      await invoke("start_game", { clientName: name });
    } catch (error) {
      const text = errorText(error);
      if (text.startsWith(GAME_RUNNING_MARKER)) {
        // Started meanwhile from another window: nothing failed, the game runs.
        setLaunch("running");
        return;
      }
      if (text.includes(PENDING_UPDATE_MARKER)) console.warn("Game launch blocked: pending update");
      else console.error("Failed to start game:", text);
      setActionFailure(text);
      setLaunch("idle");
      return;
    } finally {
      launching.current = false;
    }
    setLaunch("running");
    const closeOnLaunch = await readSetting("closeOnLaunch").catch(() => true);
    if (closeOnLaunch) {
      setTimeout(() => {
        appWindow.close().catch((error: unknown) => console.error("Window close failed:", errorText(error)));
      }, CLOSE_AFTER_LAUNCH_MS);
    }
  }, []);

  // A check stopped for Play has ended: the game starts when the install is ready to play (the check found it
  // up to date, or stopped on the verified install); otherwise Play is offered again.
  const afterStoppedCheck = useCallback(
    (playableNow: boolean) => {
      if (!playAfterCheck.current) return;
      playAfterCheck.current = false;
      if (playableNow) {
        void startGame(clientName.current);
        return;
      }
      launching.current = false;
      setLaunch("idle");
    },
    [startGame],
  );

  const runDownload = useCallback(
    (command: RunCommand) => {
      lastRunVerified.current = command === "verify_client";
      dispatch({ type: "start" });
      speedWindow.current.reset();
      setCurrentSpeed(0);
      setActionFailure(null);
      const run = invoke(command);
      trackDownload(run);
      run.then(
        () => {
          drawProgress();
          afterStoppedCheck(true);
        },
        (error: unknown) => {
          drawProgress();
          const text = errorText(error);
          // Read before the failure is drawn: the run was still only checking the verified install.
          const stoppedOnVerified = checkingVerified.current && text.startsWith(PAUSED_TEXT);
          dispatch({ type: "start_failed", error: text });
          afterStoppedCheck(stoppedOnVerified);
          // Without the CDN, or with its offer refused, the installed version may still be played when it is the
          // last one verified.
          if (stoppedOnVerified || !mayPlayInstalled(classifyFailure(text))) return;
          invoke<boolean>("check_installed_client").then(
            (playable) => playable && dispatch({ type: "offline_playable" }),
            (checkError: unknown) => console.error("Install check failed:", errorText(checkError)),
          );
        },
      );
    },
    [afterStoppedCheck, drawProgress],
  );

  const startDownload = useCallback(() => runDownload("start_download"), [runDownload]);

  // Retry and Resume: the run that stopped, again (a repair goes on as a download into the emptied folder).
  const retryRun = useCallback(() => runDownload(lastRunVerified.current ? "verify_client" : "start_download"), [runDownload]);

  const pauseDownload = useCallback(() => {
    invoke("cancel_download").catch((error: unknown) => console.error("Pause failed:", errorText(error)));
  }, []);

  // Stops the check: a verified install is then ready to play as it is, anything else waits as paused.
  const cancelCheck = pauseDownload;

  const applyUpdate = useCallback(() => {
    dispatch({ type: "apply" });
    invoke("apply_update").catch((error: unknown) => dispatch({ type: "apply_failed", error: errorText(error) }));
  }, []);

  const launchGame = useCallback(async () => {
    const name = clientName.current;
    // One game at a time: clicks while the answer is awaited, or while the game runs, start nothing.
    if (!name || launching.current || running.current) return;
    launching.current = true;
    setLaunch("launching");
    setActionFailure(null);
    if (checkingVerified.current) {
      // The check holds the installation until it ends: stop it, and start once it has.
      playAfterCheck.current = true;
      invoke("cancel_download").catch((error: unknown) => console.error("Cancel failed:", errorText(error)));
      return;
    }
    await startGame(name);
  }, [startGame]);

  useLayoutEffect(() => {
    let removed = false;
    const unlisteners: (() => void)[] = [];
    const held = progressFrame.current;
    const onProgress = (payload: DownloadProgress) => {
      const speed = payload.total > 0 ? speedWindow.current.add(performance.now(), payload.received) : null;
      held.pending = { payload, speed };
      if (!held.timer) {
        held.timer = setTimeout(drawProgress, Math.max(0, held.lastDraw + PROGRESS_DRAW_MS - performance.now()));
      }
    };
    const then = <T,>(handle: (payload: T) => void) => ({ payload }: { payload: T }) => {
      drawProgress();
      handle(payload);
    };
    const subscriptions = [
      listen<DownloadProgress>("download-progress", ({ payload }) => onProgress(payload)),
      listen<DownloadStep>("download-step", then((payload: DownloadStep) => dispatch({ type: "step", payload }))),
      listen<null>("install-verified", then(() => dispatch({ type: "install_verified" }))),
      listen<VerifyProgress>("verify-progress", then((payload: VerifyProgress) => dispatch({ type: "verify_progress", payload }))),
      listen<DownloadRetry>("download-retry", ({ payload }) => {
        drawProgress();
        // The speed after reconnecting is measured afresh, not averaged over the wait.
        speedWindow.current.reset();
        setCurrentSpeed(0);
        dispatch({ type: "retry", payload });
      }),
      listen<DownloadStalled>("download-stalled", ({ payload }) => {
        drawProgress();
        // A speed from before the stall is no longer true; it is measured afresh once bytes flow.
        speedWindow.current.reset();
        setCurrentSpeed(0);
        dispatch({ type: "stalled", payload });
      }),
      listen<DownloadComplete>("download-complete", then((payload: DownloadComplete) => dispatch({ type: "complete", payload }))),
      listen<null>("update-staged", then(() => dispatch({ type: "staged" }))),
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
    const stopRepair = repairStarted.subscribe(() => runDownload("repair_client"));
    const stopVerify = verifyStarted.subscribe(() => runDownload("verify_client"));
    const stopFailures = failureReported.subscribe((text) => setActionFailure(text));
    return () => {
      removed = true;
      if (held.timer) clearTimeout(held.timer);
      held.timer = 0;
      unlisteners.forEach((unlisten) => unlisten());
      stopRepair();
      stopVerify();
      stopFailures();
    };
  }, [startDownload, runDownload, drawProgress]);

  useEffect(() => {
    running.current = launch === "running";
  }, [launch]);

  // A game started earlier (by a window since closed, or another launcher) shows as running from the start.
  useEffect(() => {
    invoke<boolean>("is_game_running").then(
      (runs) => runs && setLaunch((current) => (current === "idle" ? "running" : current)),
      (error: unknown) => console.error("Running check failed:", errorText(error)),
    );
  }, []);

  // The countdown to the next attempt; a new wait (another "download-retry") starts it again.
  const retry = download.step === "reconnecting" ? download.retry : null;
  useEffect(() => {
    if (!retry) return;
    const started = performance.now();
    const tick = () => setRetrySecondsLeft(Math.max(0, retry.seconds - (performance.now() - started) / 1000));
    tick();
    const timer = setInterval(tick, 250);
    return () => clearInterval(timer);
  }, [retry]);

  // While a client runs, ask gently whether it still does; Play comes back when it has ended.
  useEffect(() => {
    if (launch !== "running") return;
    let asking = false;
    const timer = setInterval(() => {
      if (asking) return;
      asking = true;
      invoke<boolean>("is_game_running")
        .then(
          (running) => {
            if (!running) setLaunch((current) => (current === "running" ? "idle" : current));
          },
          (error: unknown) => console.error("Running check failed:", errorText(error)),
        )
        .finally(() => {
          asking = false;
        });
    }, RUNNING_POLL_MS);
    return () => clearInterval(timer);
  }, [launch]);

  // After Apply Update was refused for the running game, ask gently until it has ended, then take the warning
  // down; the update still waits for Apply.
  useEffect(() => {
    if (!gameRunningWarning) return;
    let asking = false;
    const timer = setInterval(() => {
      if (asking) return;
      asking = true;
      invoke<boolean>("is_client_running")
        .then(
          (runs) => !runs && dispatch({ type: "game_closed" }),
          (error: unknown) => console.error("Running check failed:", errorText(error)),
        )
        .finally(() => {
          asking = false;
        });
    }, RUNNING_POLL_MS);
    return () => clearInterval(timer);
  }, [gameRunningWarning]);

  useEffect(() => {
    if (!ready || autoPlayTried.current) return;
    autoPlayTried.current = true;
    readSetting("autoPlay")
      .catch(() => false)
      .then((autoPlay) => {
        if (autoPlay) void launchGame();
      });
  }, [ready, launchGame]);

  return {
    download,
    ready,
    playable,
    pending,
    gameRunningWarning,
    launch,
    currentSpeed,
    retrySecondsLeft,
    actionFailure,
    startDownload,
    retryRun,
    pauseDownload,
    cancelCheck,
    applyUpdate,
    launchGame,
  };
}
