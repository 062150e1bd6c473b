// The settings dialog: auto-play and close-on-launch switches read afresh on each opening, and Repair.

import { useEffect, useState } from "react";
import { CloseIcon, WrenchIcon } from "../layout/icons";
import { messages } from "../i18n/catalog";
import { errorText, invoke } from "../native/bridge";
import { readSetting, writeSetting, type SettingKey } from "./settings_store";

interface SettingsDialogProps {
  open: boolean;
  onClose: () => void;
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

export function SettingsDialog({ open, onClose }: SettingsDialogProps) {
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

  if (!open) return null;

  const toggle = (key: SettingKey, setter: (value: boolean) => void) => (value: boolean) => {
    setter(value);
    writeSetting(key, value).catch(() => {});
  };

  const repair = () => {
    onClose();
    invoke("repair_client").catch((error: unknown) => console.error("Repair failed:", errorText(error)));
  };

  return (
    <div className="dialog-backdrop" onMouseDown={(event) => event.target === event.currentTarget && onClose()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="settings-title">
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
          <div className="dialog-divider" />
          <div>
            <div className="text-body repair-title">{messages.repairTitle}</div>
            <span className="text-caption text-secondary repair-caption">{messages.repairCaption}</span>
            <button type="button" className="repair-button" onClick={repair}>
              <WrenchIcon size={16} />
              {messages.repair}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
