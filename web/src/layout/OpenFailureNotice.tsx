// What the player is told when a link or a folder cannot be opened: a sentence, the address or path itself
// (selectable), a Copy button, and where it floats over the page, a Close button. Keyed by its target, so a
// new failure starts without the last one's "Copied".

import { useEffect, useRef, useState } from "react";
import { messages } from "../i18n/catalog";
import { errorText, openUrl } from "../native/bridge";
import { copyText } from "./copy_text";
import { CloseIcon } from "./icons";

export interface OpenFailure {
  sentence: string;
  target: string;
}

type Listener = (failure: OpenFailure) => void;
const listeners = new Set<Listener>();

/** Opens an address in the system's browser; a refusal is logged and shown with the address. */
export function openLink(address: string): void {
  openUrl(address).catch((error: unknown) => {
    console.error("Failed to open link:", errorText(error));
    listeners.forEach((listener) => listener({ sentence: messages.linkFailed, target: address }));
  });
}

export function OpenFailureNotice({ failure, onClose }: { failure: OpenFailure; onClose?: () => void }) {
  const [copied, setCopied] = useState(false);
  const shown = useRef<HTMLElement>(null);
  const copy = () => {
    void copyText(failure.target, shown.current).then((done) => {
      setCopied(done);
      if (done) window.setTimeout(() => setCopied(false), 2000);
    });
  };
  return (
    <div className="open-failure" role="alert">
      <span className="open-failure-sentence">{failure.sentence}</span>
      <code className="open-failure-target" ref={shown}>
        {failure.target}
      </code>
      <div className="open-failure-buttons">
        <button type="button" className="details-toggle" onClick={copy}>
          {copied ? messages.detailsCopied : messages.copyDetails}
        </button>
        {onClose && (
          <button type="button" className="icon-button open-failure-close" aria-label={messages.closeNotice} onClick={onClose}>
            <CloseIcon size={14} />
          </button>
        )}
      </div>
    </div>
  );
}

/** The notice of the last link that could not be opened, floating over the page until it is closed. */
export function LinkFailures() {
  const [failure, setFailure] = useState<OpenFailure | null>(null);
  useEffect(() => {
    const listener: Listener = (next) => setFailure(next);
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
    };
  }, []);
  if (!failure) return null;
  return (
    <div className="open-failure-float">
      <OpenFailureNotice key={failure.target} failure={failure} onClose={() => setFailure(null)} />
    </div>
  );
}
