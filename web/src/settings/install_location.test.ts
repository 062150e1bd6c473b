import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { locationSentence, movePercent } from "./install_location";

// The refusal texts as the native side writes them: every quoted sentence of the location commands' headers.
function nativeSentences(): string[] {
  const headers = ["location_check.h", "location_commands.h", "install_move.h"].map((name) =>
    readFileSync(new URL(`../../../src/commands/location/${name}`, import.meta.url), "utf8"),
  );
  const sentences: string[] = [];
  for (const header of headers) {
    for (const [, body] of header.matchAll(/inline constexpr std::string_view k\w+(?:Refusal|Error) =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/g)) {
      sentences.push([...body.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map(([, part]) => part).join(""));
    }
  }
  return sentences;
}

describe("install folder sentences", () => {
  it("has a sentence of the player's for every native refusal", () => {
    const failures = new Set(["Failed to move the game: ", "The move was interrupted", "Failed to finish the interrupted move: "]);
    const refusals = nativeSentences().filter((text) => !failures.has(text));
    expect(refusals.length).toBeGreaterThan(10);
    for (const text of refusals) expect(locationSentence(text), text).not.toBeNull();
  });

  it("knows a failed copy by its start, whatever file it names, and nothing else", () => {
    expect(locationSentence("The copy in the new folder does not match the game's files, so the game stays where it was: data/a.dat")).toMatch(/did not match/);
    expect(locationSentence("Failed to move the game: No space left on device")).toBeNull();
  });

  it("gives whole percent, never above 100, and 100 for an empty phase", () => {
    expect(movePercent({ phase: "copy", done: 1, total: 3 })).toBe(33);
    expect(movePercent({ phase: "copy", done: 5, total: 3 })).toBe(100);
    expect(movePercent({ phase: "verify", done: 0, total: 0 })).toBe(100);
  });
});
