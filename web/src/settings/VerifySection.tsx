// Verify files: reads every installed file and fetches only what is damaged or missing, so it is offered before
// Repair and needs no confirmation. A running game refuses it here, before a run starts.

import { useState } from "react";
import { verifyStarted } from "../download/panel_events";
import { TEXTS } from "../download/player_texts";
import { messages } from "../i18n/catalog";
import { ShieldCheckIcon } from "../layout/icons";
import { invoke } from "../native/bridge";

export function VerifySection({ onClose }: { onClose: () => void }) {
  const [refusal, setRefusal] = useState<string | null>(null);

  const verify = async () => {
    setRefusal(null);
    const running = await invoke<boolean>("is_client_running").catch(() => false);
    if (running) {
      setRefusal(TEXTS.gameRunningVerify);
      return;
    }
    onClose();
    verifyStarted.emit();
  };

  return (
    <div className="verify-section">
      <div className="text-body repair-title">{messages.verifyTitle}</div>
      <span className="text-caption text-secondary repair-caption">{messages.verifyCaption}</span>
      <button type="button" className="repair-button verify-button" onClick={() => void verify()}>
        <ShieldCheckIcon size={16} />
        {messages.verify}
      </button>
      {refusal && (
        <div className="settings-refusal" role="alert">
          {refusal}
        </div>
      )}
    </div>
  );
}
