// The framed, riveted progress bar with its percentage label and optional speed caption.

import { messages } from "../i18n/catalog";
import { meterValue } from "./meter_value";

interface ProgressMeterProps {
  value: number;
  caption?: string | null;
  /** Work is under way: the fill glows; a paused, failed or waiting bar does not. */
  moving?: boolean;
}

export function ProgressMeter({ value, caption, moving = true }: ProgressMeterProps) {
  const meter = meterValue(value, moving);
  const fillClass = meter.active ? "meter-fill active" : meter.value >= 100 ? "meter-fill full" : "meter-fill";
  return (
    <div className="progress-meter">
      <div
        className="meter-frame"
        role="progressbar"
        aria-label={messages.downloadProgress}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={meter.value}
        data-active={meter.active}
      >
        <span className="meter-rivet tl" />
        <span className="meter-rivet tr" />
        <span className="meter-rivet bl" />
        <span className="meter-rivet br" />
        <div className="meter-track">
          <div className={fillClass} style={{ width: `${meter.value}%` }}>
            <div className="meter-gloss" />
          </div>
          <div className={meter.active ? "meter-label active" : "meter-label"} data-testid="meter-label">
            <span>{meter.label}</span>
          </div>
        </div>
      </div>
      {/* The caption's line is kept while it is empty, so nothing below moves when it appears. */}
      <div className="meter-caption-slot">
        {caption && (
          <div className="meter-caption" data-testid="speed-caption">
            {caption}
          </div>
        )}
      </div>
    </div>
  );
}
