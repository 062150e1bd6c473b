import { describe, expect, it } from "vitest";
import { choose } from "../i18n/catalog";
import { formatBytes, formatBytesFixed, speedCaption } from "./format_bytes";
import { meterValue } from "./meter_value";

describe("formatBytes", () => {
  // Decimal units, as the native disk-space message counts.
  it.each([
    [0, "0 B"],
    [500, "500 B"],
    [999, "999 B"],
    [1000, "1 KB"],
    [1500, "1.5 KB"],
    [1024, "1 KB"],
    [999_949, "999.9 KB"],
    [999_960, "1 MB"],
    [1_000_000, "1 MB"],
    [1_572_864, "1.6 MB"],
    [839987.2, "840 KB"],
    [327e6, "327 MB"],
    [1.2e9, "1.2 GB"],
    [3.25e12, "3.3 TB"],
    [2048e12, "2048 TB"],
    [0.5, "0.5 B"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it("keeps a fixed number of decimals where asked", () => {
    expect(formatBytesFixed(1e9)).toBe("1.0 GB");
    expect(formatBytesFixed(512e6)).toBe("512.0 MB");
    expect(formatBytesFixed(999_960)).toBe("1.0 MB");
    expect(formatBytesFixed(0)).toBe("0 B");
  });

  it("honours the number of decimals", () => {
    expect(formatBytes(1567, 2)).toBe("1.57 KB");
    expect(formatBytes(1600, 0)).toBe("2 KB");
  });
});

describe("speed caption", () => {
  it.each([
    ["downloading", "client", 1_500_000, "1.5 MB/s"],
    ["downloading", "hdmap", 820_300, "HD map · 820.3 KB/s"],
    ["downloading", "client", 0, "0 B/s"],
    ["applying", "client", 1572864, null],
    ["checking", "hdmap", 1024, null],
    ["complete", "client", 0, null],
  ])("%s in phase %s at %d B/s", (state, phase, speed, caption) => {
    expect(speedCaption(state as string, phase as string, speed as number)).toBe(caption);
  });
});

describe("meter value", () => {
  it.each([
    [0, "0.0%", false],
    [45.25, "45.3%", true],
    [99.96, "100.0%", true],
    [100, "100.0%", false],
    [130, "100.0%", false],
    [-5, "0.0%", false],
    [Number.NaN, "0.0%", false],
  ])("%d shows %s, active %s", (progress, label, active) => {
    const meter = meterValue(progress);
    expect(meter.label).toBe(label);
    expect(meter.active).toBe(active);
  });
});

describe("meterValue of a bar that waits", () => {
  it.each([0, 45.25, 99.96, 100])("%d is never active while nothing moves", (progress) => {
    expect(meterValue(progress, false).active).toBe(false);
    expect(meterValue(progress, false).label).toBe(meterValue(progress).label);
  });
});

describe("decimals in the page's language", () => {
  it.each([
    ["es", 1500, "1,5 KB", "1,5 KB"],
    ["pl", 2_340_000_000, "2,3 GB", "2,3 GB"],
    ["pl", 512_000_000, "512 MB", "512,0 MB"],
    ["en", 1500, "1.5 KB", "1.5 KB"],
  ] as const)("%s: %d bytes -> %s (fixed %s)", (chosen, bytes, short, fixed) => {
    choose(chosen);
    try {
      expect(formatBytes(bytes)).toBe(short);
      expect(formatBytesFixed(bytes)).toBe(fixed);
    } finally {
      choose("system");
    }
  });
});
