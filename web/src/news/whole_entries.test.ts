import { describe, expect, it } from "vitest";
import { wholeEntriesHeight } from "./whole_entries";

// Three entries of 60, 80 and 60 pixels, one under the other.
const ENTRIES = [
  [0, 60],
  [60, 140],
  [140, 200],
] as const;

describe("wholeEntriesHeight", () => {
  it.each([
    { case: "all fit", available: 300, scrollTop: 0, height: 200 },
    { case: "exactly two fit", available: 140, scrollTop: 0, height: 140 },
    { case: "the third would be cut", available: 190, scrollTop: 0, height: 140 },
    { case: "the second would be cut", available: 100, scrollTop: 0, height: 60 },
    { case: "scrolled to the second", available: 150, scrollTop: 60, height: 140 },
    { case: "scrolled to the end", available: 120, scrollTop: 80, height: 120 },
    { case: "no entry fits whole", available: 50, scrollTop: 0, height: 50 },
  ])("$case", ({ available, scrollTop, height }) => {
    expect(wholeEntriesHeight(available, scrollTop, ENTRIES)).toBe(height);
  });

  it("keeps the available height for an empty list", () => {
    expect(wholeEntriesHeight(320, 0, [])).toBe(320);
  });
});
