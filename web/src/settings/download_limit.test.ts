import { describe, expect, it } from "vitest";
import { limitBytesPerSecond, parseLimitInput } from "./download_limit";

describe("parseLimitInput", () => {
  it.each([
    ["5", false, 5],
    ["2.5", false, 2.5],
    [" 0.1 ", false, 0.1],
    ["1000", false, 1000],
    ["2,5", true, 2.5],
    ["0.25", true, 0.25],
    ["0,25", true, 0.25],
  ])("reads %j (comma decimals: %s) as %s MB/s", (text, commaDecimals, mbps) => {
    expect(parseLimitInput(text, commaDecimals)).toBe(mbps);
  });

  it.each(["", "0", "0.05", "1000.5", "-5", "5 MB/s", "1e3", "2.5.1", "Infinity", ".5", "5.", "0x10"])("refuses %j", (text) => {
    expect(parseLimitInput(text, false)).toBeNull();
    expect(parseLimitInput(text, true)).toBeNull();
  });

  it("refuses a comma where the language writes decimals with a point", () => {
    expect(parseLimitInput("1,000", false)).toBeNull();
    expect(parseLimitInput("2,5", false)).toBeNull();
  });
});

describe("limitBytesPerSecond", () => {
  it.each([
    [null, 0],
    [5, 5_000_000],
    [0.1, 100_000],
    // A figure that binary fractions cannot hold exactly still gives whole bytes.
    [2.3, 2_300_000],
    [1000, 1_000_000_000],
  ])("turns %s MB/s into %i bytes a second", (mbps, bytes) => {
    expect(limitBytesPerSecond(mbps)).toBe(bytes);
  });
});
