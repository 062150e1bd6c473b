// What the progress meter shows for a percentage: clamped value, label with one decimal, active flag.

export interface MeterValue {
  value: number;
  label: string;
  active: boolean;
}

/** `moving`: work is under way; a bar that waits (paused, failed) is never active. */
export function meterValue(progress: number, moving = true): MeterValue {
  const value = Number.isFinite(progress) ? Math.min(100, Math.max(0, progress)) : 0;
  return { value, label: `${value.toFixed(1)}%`, active: moving && value > 0 && value < 100 };
}
