// The download speed limit in the settings: a switch and the figure in MB/s, read afresh at each opening and handed
// to the native side as soon as it changes, so a running download slows down or speeds up at once.

import { useEffect, useState } from "react";
import { fill, localDecimal, messages } from "../i18n/catalog";
import { errorText } from "../native/bridge";
import {
  DEFAULT_LIMIT_MBPS,
  MAX_LIMIT_MBPS,
  MIN_LIMIT_MBPS,
  applyDownloadLimit,
  parseLimitInput,
  readDownloadLimit,
  writeDownloadLimit,
} from "./download_limit";

const commaDecimals = () => localDecimal("0.5").includes(",");
const figureText = (mbps: number) => localDecimal(String(mbps));

// Applied first, kept second: a store that fails to write still leaves the limit in force for this session.
function commit(mbps: number | null) {
  applyDownloadLimit(mbps).catch((error: unknown) => console.error("Download limit not applied:", errorText(error)));
  writeDownloadLimit(mbps).catch((error: unknown) => console.error("Download limit not saved:", errorText(error)));
}

export function DownloadLimitRow() {
  const [loaded, setLoaded] = useState(false);
  const [on, setOn] = useState(false);
  const [text, setText] = useState(() => figureText(DEFAULT_LIMIT_MBPS));
  const invalid = on && parseLimitInput(text, commaDecimals()) === null;

  useEffect(() => {
    let stale = false;
    void readDownloadLimit().then((stored) => {
      if (stale) return;
      if (stored !== null) {
        setOn(true);
        setText(figureText(stored));
      }
      setLoaded(true);
    });
    return () => {
      stale = true;
    };
  }, []);

  const toggle = (value: boolean) => {
    setOn(value);
    if (!value) return commit(null);
    // Switched on with a figure that does not read, the limit starts from the usual one.
    const figure = parseLimitInput(text, commaDecimals());
    if (figure === null) setText(figureText(DEFAULT_LIMIT_MBPS));
    commit(figure ?? DEFAULT_LIMIT_MBPS);
  };

  const type = (value: string) => {
    setText(value);
    const figure = parseLimitInput(value, commaDecimals());
    // Until the figure reads, the last good one stays in force.
    if (figure !== null) commit(figure);
  };

  return (
    <div className="setting-row limit-row">
      <label className="limit-toggle">
        <span className="switch">
          <input type="checkbox" role="switch" aria-label={messages.downloadLimit} checked={on} disabled={!loaded} onChange={(e) => toggle(e.target.checked)} />
          <span className="switch-track" />
          <span className="switch-thumb" />
        </span>
        <span className="setting-text">
          <span className="text-body">{messages.downloadLimit}</span>
          <span id="download-limit-caption" className={invalid ? "text-caption limit-invalid" : "text-caption text-secondary"} role="status">
            {invalid ? fill(messages.downloadLimitInvalid, { min: figureText(MIN_LIMIT_MBPS), max: figureText(MAX_LIMIT_MBPS) }) : messages.downloadLimitCaption}
          </span>
        </span>
      </label>
      <span className="limit-field">
        <input
          type="text"
          inputMode="decimal"
          className="limit-input"
          aria-label={messages.downloadLimitField}
          aria-describedby="download-limit-caption"
          aria-invalid={invalid}
          value={text}
          disabled={!on}
          onChange={(e) => type(e.target.value)}
        />
        <span className="text-caption" aria-hidden="true">
          MB/s
        </span>
      </span>
    </div>
  );
}
