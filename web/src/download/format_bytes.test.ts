import { describe, expect, it } from "vitest";
import { formatBytes, speedCaption } from "./format_bytes";
import { meterValue } from "./meter_value";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [500, "500 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024 KB"],
    [1048576, "1 MB"],
    [1572864, "1.5 MB"],
    [839987.2, "820.3 KB"],
    [1073741824, "1 GB"],
    [1099511627776 * 3.25, "3.3 TB"],
    [1099511627776 * 2048, "2048 TB"],
    [0.5, "0.5 B"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it("honours the number of decimals", () => {
    expect(formatBytes(1600, 2)).toBe("1.56 KB");
    expect(formatBytes(1600, 0)).toBe("2 KB");
  });
});

describe("speed caption", () => {
  it.each([
    ["downloading", "client", 1572864, "1.5 MB/s"],
    ["downloading", "hdmap", 839987.2, "HD map · 820.3 KB/s"],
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
