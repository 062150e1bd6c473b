// The settings dialog: auto-play and close-on-launch switches, the download speed limit and the language read afresh
// on each opening, the game folder, Verify files, Repair after a confirmation that names its size, and the game and
// log folders.
// While open it holds the keyboard focus: it moves in on opening, Tab cycles inside, and closing hands it back.

import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent, type RefObject } from "react";
import { repairStarted } from "../download/panel_events";
import { TEXTS } from "../download/player_texts";
import { CloseIcon, WrenchIcon } from "../layout/icons";
import { OpenFailureNotice, type OpenFailure } from "../layout/OpenFailureNotice";
import { LANGUAGE_CHOICES, LANGUAGE_NAMES, fill, isLanguageChoice, messages, type LanguageChoice } from "../i18n/catalog";
import { formatBytesFixed } from "../download/format_bytes";
import { errorText, invoke, revealItem } from "../native/bridge";
import { InstallLocationSection } from "./InstallLocationSection";
import { readLanguageChoice, readSetting, writeLanguageChoice, writeSetting, type SettingKey } from "./settings_store";
import { DownloadLimitRow } from "./DownloadLimitRow";
import { VerifySection } from "./VerifySection";

interface SettingsDialogProps {
  open: boolean;
  onClose: () => void;
  /** Where the focus goes when the dialog closes (the gear that opened it). */
  returnFocus?: RefObject<HTMLElement | null>;
}

const FOCUSABLE = "button:not(:disabled), input:not(:disabled), select:not(:disabled), [href], [tabindex]:not([tabindex='-1'])";

function focusableIn(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE));
}

/** Keeps Tab and Shift+Tab inside the dialog, wrapping at both ends. */
function trapTab(event: ReactKeyboardEvent<HTMLElement>) {
  if (event.key !== "Tab") return;
  const focusable = focusableIn(event.currentTarget);
  if (focusable.length === 0) return;
  const first = focusable[0];
  const last = focusable[focusable.length - 1];
  const active = document.activeElement;
  const inside = active instanceof HTMLElement && event.currentTarget.contains(active);
  if (event.shiftKey ? active === first || !inside : active === last || !inside) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  }
}

interface SwitchRowProps {
  label: string;
  caption: string;
  checked: boolean;
  onToggle: (value: boolean) => void;
}

function SwitchRow({ label, caption, checked, onToggle }: SwitchRowProps) {
  return (
    <label className="setting-row">
      <span className="switch">
        <input type="checkbox" role="switch" aria-label={label} checked={checked} onChange={(e) => onToggle(e.target.checked)} />
        <span className="switch-track" />
        <span className="switch-thumb" />
      </span>
      <span className="setting-text">
        <span className="text-body">{label}</span>
        <span className="text-caption text-secondary">{caption}</span>
      </span>
    </label>
  );
}

// The page's language: the system's or one the player picks. The page keeps its texts from when it loaded, so the
// new language shows from the next opening of the launcher, which the row says once a choice was changed.
function LanguageRow() {
  const [choice, setChoice] = useState<LanguageChoice | null>(null);
  const [changed, setChanged] = useState(false);
  useEffect(() => {
    let stale = false;
    void readLanguageChoice().then((stored) => !stale && setChoice(stored));
    return () => {
      stale = true;
    };
  }, []);
  const pick = (value: string) => {
    if (!isLanguageChoice(value)) return;
    setChoice(value);
    setChanged(true);
    writeLanguageChoice(value).catch((error: unknown) => console.error("Language choice not saved:", errorText(error)));
  };
  return (
    <div className="setting-row language-row">
      <span className="setting-text">
        <label className="text-body" htmlFor="language-choice">
          {messages.language}
        </label>
        <span className="text-caption text-secondary" role="status">
          {changed ? messages.languageNextOpening : messages.languageCaption}
        </span>
      </span>
      <select id="language-choice" className="language-select" value={choice ?? "system"} disabled={choice === null} onChange={(e) => pick(e.target.value)}>
        {LANGUAGE_CHOICES.map((option) => (
          <option key={option} value={option}>
            {option === "system" ? messages.languageSystem : LANGUAGE_NAMES[option]}
          </option>
        ))}
      </select>
    </div>
  );
}

interface Versions {
  launcher: string;
  installed: number | null;
  available: number | null;
}

// The launcher's version, the installed game's and, once this launcher asked the server, the server's.
function VersionsLine() {
  const [versions, setVersions] = useState<Versions | null>(null);
  useEffect(() => {
    let stale = false;
    invoke<Versions>("get_versions").then(
      (found) => !stale && setVersions(found),
      (error: unknown) => console.error("Versions not read:", errorText(error)),
    );
    return () => {
      stale = true;
    };
  }, []);
  if (!versions) return null;
  const parts = [
    fill(messages.versionLauncher, { version: versions.launcher }),
    versions.installed === null ? messages.versionGameNone : fill(messages.versionGame, { version: versions.installed }),
  ];
  if (versions.available !== null && versions.available !== versions.installed) {
    parts.push(fill(messages.versionAvailable, { version: versions.available }));
  }
  return (
    <p className="text-caption text-secondary versions-line" data-testid="versions">
      {parts.join(" · ")}
    </p>
  );
}

/** A size with one decimal kept, as the repair confirmation shows it: "1.0 GB", "512.0 MB". */
export function repairSizeText(bytes: number): string {
  return formatBytesFixed(bytes, 1);
}

interface Folders {
  game: string;
  logs: string;
}

// Repair with its confirmation and refusal, and the folder buttons; mounted afresh at each opening.
function SupportSection({ onClose }: { onClose: () => void }) {
  // null: Repair not asked for; otherwise the confirmation, with the size when known.
  const [confirmRepair, setConfirmRepair] = useState<{ size: number | null } | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [folderFailure, setFolderFailure] = useState<OpenFailure | null>(null);

  const askRepair = () => {
    setRefusal(null);
    invoke<number | null>("get_repair_size").then(
      (size) => setConfirmRepair({ size: typeof size === "number" && size > 0 ? size : null }),
      () => setConfirmRepair({ size: null }),
    );
  };

  const repair = async () => {
    // A running game refuses the repair; say so here instead of starting a run that stops at once.
    const running = await invoke<boolean>("is_client_running").catch(() => false);
    if (running) {
      setConfirmRepair(null);
      setRefusal(TEXTS.gameRunningRepair);
      return;
    }
    onClose();
    repairStarted.emit();
  };

  const openFolder = (which: keyof Folders) => {
    setRefusal(null);
    setFolderFailure(null);
    let path = "";
    invoke<Folders>("get_folders")
      .then((folders) => {
        path = folders[which];
        return revealItem(path);
      })
      .catch((error: unknown) => {
        const text = errorText(error);
        console.error("Folder reveal failed:", text);
        // With its path the player can open it another way.
        if (path) setFolderFailure({ sentence: TEXTS.folderFailed, target: path });
        else setRefusal(TEXTS.folderFailed);
      });
  };

  return (
    <>
      <div>
        <div className="text-body repair-title">{messages.repairTitle}</div>
        <span className="text-caption text-secondary repair-caption">{messages.repairCaption}</span>
        {confirmRepair ? (
          <div className="repair-confirm" role="group" aria-label={TEXTS.repairConfirmation}>
            <span className="text-body">
              {confirmRepair.size ? TEXTS.repairConfirm(repairSizeText(confirmRepair.size)) : TEXTS.repairConfirmNoSize}
            </span>
            <div className="repair-confirm-buttons">
              <button type="button" className="repair-button danger" onClick={() => void repair()}>
                <WrenchIcon size={16} />
                {TEXTS.repairConfirmButton}
              </button>
              <button type="button" className="repair-button" onClick={() => setConfirmRepair(null)}>
                {TEXTS.cancel}
              </button>
            </div>
          </div>
        ) : (
          <button type="button" className="repair-button" onClick={askRepair}>
            <WrenchIcon size={16} />
            {messages.repair}
          </button>
        )}
        {folderFailure && <OpenFailureNotice key={folderFailure.target} failure={folderFailure} />}
        {refusal && (
          <div className="settings-refusal" role="alert">
            {refusal}
          </div>
        )}
      </div>
      <div className="dialog-divider" />
      <div className="folder-buttons">
        <button type="button" className="repair-button" onClick={() => openFolder("game")}>
          {TEXTS.openGameFolder}
        </button>
        <button type="button" className="repair-button" onClick={() => openFolder("logs")}>
          {TEXTS.openLogsFolder}
        </button>
      </div>
    </>
  );
}

export function SettingsDialog({ open, onClose, returnFocus }: SettingsDialogProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const [autoPlay, setAutoPlay] = useState(false);
  const [closeOnLaunch, setCloseOnLaunch] = useState(true);

  useEffect(() => {
    if (!open) return;
    let stale = false;
    // Failed reads keep whatever the switches showed before.
    Promise.all([readSetting("autoPlay"), readSetting("closeOnLaunch")]).then(
      ([storedAutoPlay, storedCloseOnLaunch]) => {
        if (stale) return;
        setAutoPlay(storedAutoPlay);
        setCloseOnLaunch(storedCloseOnLaunch);
      },
      () => {},
    );
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => {
      stale = true;
      window.removeEventListener("keydown", onKeyDown);
    };
  }, [open, onClose]);

  // Before the dialog is painted, so no key press can reach the controls behind it.
  useLayoutEffect(() => {
    if (!open) return;
    const container = dialog.current;
    const opener = returnFocus?.current;
    if (container) (focusableIn(container)[0] ?? container).focus();
    return () => opener?.focus();
  }, [open, returnFocus]);

  if (!open) return null;

  const toggle = (key: SettingKey, setter: (value: boolean) => void) => (value: boolean) => {
    setter(value);
    writeSetting(key, value).catch(() => {});
  };

  // The press must not move the focus itself, or it would undo the hand-back to the gear.
  const closeFromBackdrop = (event: ReactMouseEvent<HTMLElement>) => {
    if (event.target !== event.currentTarget) return;
    event.preventDefault();
    onClose();
  };

  return (
    <div className="dialog-backdrop" onMouseDown={closeFromBackdrop}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="settings-title" ref={dialog} tabIndex={-1} onKeyDown={trapTab}>
        <div className="dialog-title">
          <h2 id="settings-title">{messages.settingsTitle}</h2>
          <button type="button" className="icon-button" aria-label={messages.closeSettings} onClick={onClose}>
            <CloseIcon size={18} />
          </button>
        </div>
        <div className="dialog-content">
          <SwitchRow
            label={messages.autoPlay}
            caption={messages.autoPlayCaption}
            checked={autoPlay}
            onToggle={toggle("autoPlay", setAutoPlay)}
          />
          <SwitchRow
            label={messages.closeOnLaunch}
            caption={messages.closeOnLaunchCaption}
            checked={closeOnLaunch}
            onToggle={toggle("closeOnLaunch", setCloseOnLaunch)}
          />
          <DownloadLimitRow />
          <LanguageRow />
          <div className="dialog-divider" />
          <InstallLocationSection />
          <div className="dialog-divider" />
          <VerifySection onClose={onClose} />
          <SupportSection onClose={onClose} />
          <VersionsLine />
        </div>
      </div>
    </div>
  );
}
