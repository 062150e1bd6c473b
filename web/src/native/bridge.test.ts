import { describe, expect, it } from "vitest";
import { BRIDGE_MISSING_ERROR, appWindow, checkForUpdate, errorText, invoke, listen, loadStore, openUrl } from "./bridge";

describe("bridge without the native global", () => {
  it.each([
    ["invoke", () => invoke("start_download")],
    ["listen", () => listen("download-progress", () => {})],
    ["store", () => loadStore("settings.json")],
    ["opener", () => openUrl("https://example.invalid")],
    ["updater", () => checkForUpdate()],
    ["window", () => appWindow.close()],
  ])("%s rejects at once with a clear text", async (_name, operation) => {
    await expect(operation()).rejects.toBe(BRIDGE_MISSING_ERROR);
  });
});

describe("errorText", () => {
  it.each([
    ["PENDING_UPDATE: close the game", "PENDING_UPDATE: close the game"],
    [new Error("boom"), "boom"],
    [{ code: 1 }, '{"code":1}'],
    [undefined, "undefined"],
  ])("%j -> %s", (error, text) => {
    expect(errorText(error)).toBe(text);
  });
});
