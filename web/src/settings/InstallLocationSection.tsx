// The game's folder in the settings: where it is and the room free there; another folder typed and checked, then
// chosen before the first install or the game moved there, with the move's progress and the refusals in sentences.

import { useEffect, useId, useRef, useState } from "react";
import { fill, messages } from "../i18n/catalog";
import { formatBytes } from "../download/format_bytes";
import { errorText, invoke, listen } from "../native/bridge";
import { locationSentence, movePercent, type InstallLocation, type LocationCheck, type MoveProgress } from "./install_location";
import "./install_location.css";

type Stage =
  | { kind: "idle" }
  | { kind: "editing" }
  | { kind: "checked"; check: LocationCheck }
  | { kind: "moving"; progress: MoveProgress | null }
  | { kind: "done"; sentence: string };

export function InstallLocationSection() {
  const [location, setLocation] = useState<InstallLocation | null>(null);
  const [stage, setStage] = useState<Stage>({ kind: "idle" });
  const [typed, setTyped] = useState("");
  // A refusal or failure: the player's sentence, and the native text when it is none of the known ones.
  const [problem, setProblem] = useState<string | null>(null);
  const fieldId = useId();

  useEffect(() => {
    let stale = false;
    invoke<InstallLocation>("get_install_location").then(
      (found) => !stale && setLocation(found),
      (error: unknown) => console.error("Install folder not read:", errorText(error)),
    );
    return () => {
      stale = true;
    };
  }, []);

  const moving = stage.kind === "moving";
  // The move's progress listener: taken before the move is asked for, so its first figures are never missed, and
  // let go when the move ends or the section goes away.
  const unlistenMove = useRef<(() => void) | null>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      unlistenMove.current?.();
      unlistenMove.current = null;
    };
  }, []);

  const refuse = (nativeText: string, fallback: string) => {
    const sentence = locationSentence(nativeText);
    setProblem(sentence ?? (fallback ? `${fallback} ${nativeText}` : nativeText));
  };

  const check = () => {
    setProblem(null);
    invoke<LocationCheck>("check_install_location", { path: typed.trim() }).then(
      (result) => {
        if (result.ok) setStage({ kind: "checked", check: result });
        else {
          setStage({ kind: "editing" });
          refuse(result.refusal ?? "", "");
        }
      },
      (error: unknown) => refuse(errorText(error), ""),
    );
  };

  const apply = async (checked: LocationCheck) => {
    setProblem(null);
    const installed = location?.installed === true;
    if (installed) {
      setStage({ kind: "moving", progress: null });
      try {
        const stop = await listen<MoveProgress>("install-move-progress", ({ payload }) => {
          if (mounted.current) setStage((now) => (now.kind === "moving" ? { kind: "moving", progress: payload } : now));
        });
        if (mounted.current) unlistenMove.current = stop;
        else stop();
      } catch (error: unknown) {
        // The move still runs; only its figures are missing.
        console.error("Move progress not followed:", errorText(error));
      }
      if (!mounted.current) return;
    }
    const stopListening = () => {
      unlistenMove.current?.();
      unlistenMove.current = null;
    };
    invoke<InstallLocation>(installed ? "move_install" : "set_install_location", { path: checked.path }).then(
      (found) => {
        stopListening();
        if (!mounted.current) return;
        setLocation(found);
        setTyped("");
        setStage({ kind: "done", sentence: installed ? messages.installFolderMoved : messages.installFolderChosen });
      },
      (error: unknown) => {
        stopListening();
        const text = errorText(error);
        console.error("Install folder not changed:", text);
        if (!mounted.current) return;
        setStage({ kind: "editing" });
        refuse(text, installed ? messages.installFolderMoveFailed : "");
      },
    );
  };

  const progressText = (progress: MoveProgress | null) => {
    if (!progress) return messages.installFolderMoving;
    const percent = movePercent(progress);
    return fill(progress.phase === "verify" ? messages.installFolderVerifying : messages.installFolderCopying, { percent });
  };

  return (
    <div className="install-location" data-testid="install-location">
      <div className="text-body">{messages.installFolder}</div>
      {location && (
        <span className="text-caption text-secondary install-location-path" data-testid="install-location-path">
          {location.path}
          {location.is_default ? ` (${messages.installFolderDefault})` : ""} · {fill(messages.installFolderFree, { free: formatBytes(location.free_bytes) })}
        </span>
      )}
      {stage.kind === "idle" || stage.kind === "done" ? (
        <div className="install-location-row">
          <button type="button" className="repair-button" disabled={!location} onClick={() => setStage({ kind: "editing" })}>
            {messages.installFolderChange}
          </button>
          {stage.kind === "done" && (
            <span className="text-caption install-location-done" role="status">
              {stage.sentence}
            </span>
          )}
        </div>
      ) : (
        <>
          <label className="text-caption text-secondary" htmlFor={fieldId}>
            {messages.installFolderNew}
          </label>
          <div className="install-location-row">
            <input
              id={fieldId}
              className="install-location-field"
              type="text"
              spellCheck={false}
              autoComplete="off"
              value={typed}
              disabled={moving}
              placeholder={location?.default_path}
              onChange={(e) => {
                setTyped(e.target.value);
                setProblem(null);
                if (stage.kind === "checked") setStage({ kind: "editing" });
              }}
              onKeyDown={(e) => {
                if (e.key === "Enter" && typed.trim()) check();
              }}
            />
            <button type="button" className="repair-button" disabled={moving || !typed.trim()} onClick={check}>
              {messages.installFolderCheck}
            </button>
          </div>
        </>
      )}
      {stage.kind === "checked" && (
        <div className="install-location-row" role="group" aria-label={messages.installFolderNew}>
          <span className="text-caption" role="status">
            {fill(stage.check.holds_game ? messages.installFolderHoldsGame : messages.installFolderFreeThere, { free: formatBytes(stage.check.free_bytes) })}
          </span>
          <button type="button" className="repair-button" onClick={() => void apply(stage.check)}>
            {location?.installed ? messages.installFolderMove : messages.installFolderUse}
          </button>
        </div>
      )}
      {stage.kind === "moving" && (
        <div className="install-location-progress" role="status">
          <span className="text-caption">{progressText(stage.progress)}</span>
          <progress max={100} value={stage.progress ? movePercent(stage.progress) : undefined} aria-label={messages.installFolderMoving} />
        </div>
      )}
      {problem && (
        <div className="settings-refusal" role="alert">
          {problem}
        </div>
      )}
    </div>
  );
}
