import { describe, expect, it } from "vitest";
import { classifyFailure, failureSentence, isUnreachable, mayPlayInstalled, type FailureKind } from "./failure_kind";
import { TEXTS } from "./player_texts";

// Native texts as the launcher's commands and runs compose them, with the kind each must be told as.
const CASES: [string, FailureKind][] = [
  ["Failed to fetch manifest: Could not resolve host: cdn.quorvin.example", "no_connection"],
  ["Failed to fetch manifest: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", "no_connection"],
  ["Failed to fetch manifest: Connection timed out after 30001 milliseconds", "no_connection"],
  ["Manifest fetch failed with status: 503 Service Unavailable", "server_unavailable"],
  ["Manifest fetch failed with status: 404 Not Found", "server_unavailable"],
  ["Failed to parse manifest: transfer closed with 100 bytes remaining to read", "no_connection"],
  ["Failed to parse manifest: expected a manifest object", "damaged_download"],
  ["Attempt 4: HTTP 503 Service Unavailable", "server_unavailable"],
  ["Attempt 4: HTTP request failed: Couldn't connect to server", "no_connection"],
  ["Attempt 4: Stream error: no data received for 60 s", "no_connection"],
  ["Attempt 4: Archive size mismatch: expected 1000 bytes, got 999 bytes", "damaged_download"],
  ["Attempt 4: Archive hash mismatch: expected 0123, got 4567", "damaged_download"],
  [
    "Attempt 1: The server keeps sending damaged data: client.zip: the same wrong bytes came back for 'data/a.otb' (Archive hash mismatch: expected 0123, got 4567). The copy on the server is damaged; this computer and its connection are not at fault. Try again later.",
    "server_damaged",
  ],
  ["Extraction failed: Failed to open zip: Not a zip archive", "damaged_download"],
  ["Post-extraction verification failed (2 files): data/a.otb: missing after extraction", "damaged_download"],
  ["Extraction failed: data/things.otb: Text file busy", "files_in_use"],
  ["Extraction failed: orvik: Permission denied", "files_in_use"],
  ["Failed to create temp directory: Read-only file system", "files_in_use"],
  ["Attempt 4: Write error: No space left on device", "disk_space"],
  ["Not enough disk space: need 1.2 GB, 312 MB free in /home/ana/.local/share/Quorvin", "disk_space"],
  ["Another launcher is updating this installation", "another_launcher"],
  ["Download paused", "paused"],
  ["The game client is currently running. Please close it before repairing.", "game_running"],
  ["PENDING_UPDATE:A new update has been downloaded. Please close any running game sessions to finish the update before playing.", "pending_update"],
  ["Client executable not found: /home/ana/.local/share/Quorvin/orvik/orvik_gl", "client_missing"],
  ["Failed to launch game: Exec format error", "launch_failed"],
  ["Failed to resolve local data directory", "unknown"],
  // Every refusal of the content signature, whatever words its reason has.
  ["Failed to verify manifest: manifest.json.minisig is missing: HTTP 404 Not Found", "unsigned_content"],
  ["Failed to verify manifest: signed by an unknown key 4C2B0A21F3D9E817", "unsigned_content"],
  ["Failed to verify manifest: the signature does not match (hash mismatch)", "unsigned_content"],
  ["Failed to verify manifest: signed for windows, not linux", "unsigned_content"],
  ["Failed to verify manifest: the signature expired at 1700000000 (certificate timed out)", "unsigned_content"],
  ["Failed to verify manifest: version 3.1.0 is older than the installed 3.2.0", "unsigned_content"],
  ["", "unknown"],
];

describe("classifyFailure", () => {
  it.each(CASES)("%s → %s", (text, kind) => {
    expect(classifyFailure(text)).toBe(kind);
  });
});

describe("failureSentence", () => {
  it("gives every kind its own sentence", () => {
    const sentences = new Map<FailureKind, string>();
    for (const [text, kind] of CASES) {
      if (kind === "disk_space") continue;
      const sentence = failureSentence(text);
      expect(sentence.length).toBeGreaterThan(0);
      const other = sentences.get(kind);
      if (other) expect(sentence).toBe(other);
      sentences.set(kind, sentence);
    }
    expect(new Set(sentences.values()).size).toBe(sentences.size);
  });

  it.each([
    ["Not enough disk space: need 1.2 GB, 312 MB free in /home/ana/.local/share/Quorvin", "need 1.2 GB, 312 MB free in /home/ana/.local/share/Quorvin"],
    ["Not enough disk space: need 1.2 GB, 312 MB free in /srv/games.", "need 1.2 GB, 312 MB free in /srv/games"],
  ])("keeps the figures of %s", (text, figures) => {
    expect(failureSentence(text)).toBe(TEXTS.diskSpace(figures));
  });

  it("reads the figures one by one when the native text gives them so", () => {
    expect(failureSentence("Not enough disk space: need 327 MB, 63 MB free in /srv/games")).toBe(TEXTS.diskSpaceFigures("327 MB", "63 MB", "/srv/games"));
  });

  it("has a sentence without figures for a full disk", () => {
    expect(failureSentence("Attempt 4: Write error: No space left on device")).toBe(TEXTS.diskSpaceNoFigures);
  });

  it("tells a refused verification apart from a refused repair", () => {
    const refused = "The game client is currently running. Please close it before verifying the files.";
    expect(classifyFailure(refused)).toBe("game_running");
    expect(failureSentence(refused)).toBe(TEXTS.gameRunningVerify);
    expect(failureSentence("The game client is currently running. Please close it before repairing.")).toBe(TEXTS.gameRunningRepair);
  });
});

describe("mayPlayInstalled", () => {
  it.each(CASES)("%s", (text, kind) => {
    const offered =
      kind === "no_connection" || kind === "server_unavailable" || kind === "unsigned_content" || kind === "server_damaged";
    expect(mayPlayInstalled(classifyFailure(text))).toBe(offered);
  });
});

describe("isUnreachable", () => {
  it.each(CASES)("%s", (text, kind) => {
    expect(isUnreachable(classifyFailure(text))).toBe(kind === "no_connection" || kind === "server_unavailable");
  });
});
