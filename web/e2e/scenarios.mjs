// What a player sees and what the page asks of the shell, scenario by scenario, in real headless chromium.
import { NEWS_ALL_TAGS } from "./static_server.mjs";
import { CONFIG, assert, assertAccessible, assertEqual, panelView, standIn, until, waitForPanel } from "./harness.mjs";

const PLAY_ENABLED = [{ text: "Play", enabled: true }];
const PLAY_DISABLED = [{ text: "Play", enabled: false }];
// While the run checks for updates it can be stopped.
const CANCEL_AND_PLAY_DISABLED = [{ text: "Cancel", enabled: true }, { text: "Play", enabled: false }];
const PAUSE_AND_PLAY_DISABLED = [{ text: "Pause", enabled: true }, { text: "Play", enabled: false }];
const STILL_RUNNING = "The game client is still running. Please close it to finish the update.";
const UNSIGNED_SENTENCE = "The download server offered files that the game's publisher did not sign. Nothing was changed.";
const MB = 1e6;

/** The focused control's name and whether a focus ring shows (switches draw theirs on the track). */
const focusedControl = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    const ringOn = el.matches(".switch input") ? el.parentElement.querySelector(".switch-track") : el;
    const style = getComputedStyle(ringOn);
    const ring = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2;
    const name = el.getAttribute("aria-label") ?? el.labels?.[0]?.textContent ?? el.querySelector(".news-title")?.textContent ?? el.textContent.trim();
    return { name, ring };
  });

/** News entries that the list's edges cut through (seen only in part), and whether the list has more to scroll. */
const newsCut = (page) =>
  page.evaluate(() => {
    const list = document.querySelector(".news-list").getBoundingClientRect();
    const cut = [...document.querySelectorAll(".news-item")]
      .map((item) => ({ title: item.querySelector(".news-title").textContent, box: item.getBoundingClientRect() }))
      .filter(({ box }) => box.top < list.bottom - 0.5 && box.bottom > list.bottom + 0.5)
      .map(({ title }) => title);
    const scroller = document.querySelector(".news-list");
    return { cut, overflows: scroller.scrollHeight > scroller.clientHeight };
  });

const progress = (received, total, speed, phase = "client") => ({ received, total, speed, phase });
const complete = (success, files_downloaded, errors = []) => ({ success, errors, files_downloaded });

export const scenarios = [
  {
    name: "up to date: one start_download, 100.0%, Play enabled, no caption",
    async run({ open, shot, metrics }) {
      const { page } = await open({ manual: ["start_download"] });
      await until(() => standIn.heldCount(page, "start_download"), "start_download invoked");
      const [first] = await standIn.calls(page, "start_download");
      metrics.firstStartDownloadMs.push(first.at);
      await waitForPanel(page, { state: "checking", label: "0.0%", buttons: CANCEL_AND_PLAY_DISABLED }, "checking");
      await shot(page, "checking");
      await standIn.emit(page, "download-progress", progress(0, 0, 0));
      await waitForPanel(page, { state: "up-to-date", label: "100.0%", caption: null, active: false, buttons: PLAY_ENABLED }, "up to date");
      await standIn.emit(page, "download-complete", complete(true, 0));
      await standIn.settle(page, "start_download", true, null);
      await waitForPanel(page, { state: "up-to-date", buttons: PLAY_ENABLED }, "still up to date");
      assertEqual(await standIn.count(page, "start_download"), 1, "start_download invocations");
      assertEqual(await standIn.count(page, "start_game"), 0, "no auto-play without the setting");
      await until(() => page.locator(".news-item").count().then((n) => n === NEWS_ALL_TAGS.length), "news listed");
      await shot(page, "up-to-date");
    },
  },
  {
    name: "update run: client phase, HD map phase, complete",
    async run({ open, shot }) {
      const { page } = await open();
      await waitForPanel(page, { state: "checking" }, "checking");
      await standIn.emit(page, "download-progress", progress(45.25 * MB, 100 * MB, 1.5 * MB));
      // The client archive fills the bar by the same bytes the status line counts.
      const client = await waitForPanel(page, { state: "downloading", label: "45.3%", status: "Downloading 45.3 MB of 100 MB", caption: "1.5 MB/s · 37 s left", active: true, buttons: PAUSE_AND_PLAY_DISABLED }, "client phase");
      assertEqual(client.notice, null, "no notice while downloading");
      await shot(page, "downloading-client");
      await standIn.emit(page, "download-progress", progress(9996, 10000, 839987.2, "hdmap"));
      // The client's bytes are all in: the HD map that follows in the same run leaves the bar full.
      await waitForPanel(page, { state: "downloading", status: "Updating HD map…", label: "100.0%", caption: "HD map · 840 KB/s · 1 s left" }, "HD map phase at 99.96%");
      await shot(page, "downloading-hdmap");
      await standIn.emit(page, "download-complete", complete(true, 42));
      await waitForPanel(page, { state: "complete", label: "100.0%", caption: null, active: false, buttons: PLAY_ENABLED }, "complete");
    },
  },
  {
    name: "a dropped connection: Reconnecting… with a countdown and Pause, then the bar goes on from where it was; a stall says so",
    async run({ open, shot }) {
      const { page } = await open({ clock: true });
      await waitForPanel(page, { state: "checking" }, "checking");
      await standIn.emit(page, "download-progress", progress(60 * MB, 100 * MB, 4 * MB));
      await waitForPanel(page, { state: "downloading", label: "60.0%" }, "client phase at 60 %");
      await standIn.emit(page, "download-retry", { attempt: 2, attempts: 4, seconds: 2.2, reason: "Attempt 1: Stream error: Connection reset" });
      const waiting = await waitForPanel(
        page,
        { state: "downloading", status: "Reconnecting…", label: "60.0%", caption: "Next try in 3 s (attempt 2 of 4)", buttons: PAUSE_AND_PLAY_DISABLED },
        "reconnecting",
      );
      assertEqual(waiting.notice, null, "no failure notice while reconnecting");
      await page.clock.runFor(1000);
      await waitForPanel(page, { caption: "Next try in 2 s (attempt 2 of 4)" }, "counting down");
      await page.clock.runFor(1500);
      await waitForPanel(page, { caption: "Next try in 0 s (attempt 2 of 4)", status: "Reconnecting…" }, "the wait is over");
      await standIn.emit(page, "download-progress", progress(61 * MB, 100 * MB, 4 * MB));
      await waitForPanel(page, { status: "Downloading 61 MB of 100 MB", label: "61.0%" }, "going on from the bytes kept");
      // A transfer that stops sending says it waits for the server instead of a frozen speed and time left.
      await standIn.emit(page, "download-stalled", { stalled: true, seconds: 5.1 });
      await waitForPanel(page, { status: "Downloading 61 MB of 100 MB", label: "61.0%", caption: "Waiting for the server…", buttons: PAUSE_AND_PLAY_DISABLED }, "stalled");
      await shot(page, "stalled");
      await standIn.emit(page, "download-stalled", { stalled: false, seconds: 0 });
      await standIn.emit(page, "download-progress", progress(62 * MB, 100 * MB, 4 * MB));
      await waitForPanel(page, { status: "Downloading 62 MB of 100 MB", caption: "4 MB/s · 10 s left" }, "bytes flow again");
      // A second wait, paused at once: the native run ends as paused and keeps its bytes for Resume.
      await standIn.emit(page, "download-retry", { attempt: 3, attempts: 4, seconds: 4.1, reason: "Attempt 2: HTTP 503 Service Unavailable" });
      await waitForPanel(page, { caption: "Next try in 5 s (attempt 3 of 4)" }, "second wait");
      await shot(page, "reconnecting");
      await page.getByRole("button", { name: "Pause" }).click();
      await until(() => standIn.count(page, "cancel_download").then((n) => n === 1), "cancel_download invoked");
      await standIn.emit(page, "download-complete", complete(false, 0, ["Download paused"]));
      await waitForPanel(page, { state: "paused", label: "62.0%", caption: null }, "paused during the wait");

      for (const [locale, status, caption] of [
        ["es-ES", "Reconectando…", "Nuevo intento en 2 s (intento 2 de 4)"],
        ["pl-PL", "Ponowne łączenie…", "Kolejna próba za 2 s (próba 2 z 4)"],
      ]) {
        const translated = await open({ locale, clock: true });
        await standIn.emit(translated.page, "download-progress", progress(10 * MB, 100 * MB, 4 * MB));
        await standIn.emit(translated.page, "download-retry", { attempt: 2, attempts: 4, seconds: 1.5, reason: "Attempt 1: Stream error" });
        await waitForPanel(translated.page, { status, caption }, `${locale}: reconnecting`);
        if (locale === "pl-PL") await shot(translated.page, "reconnecting-polish");
      }
    },
  },
  {
    name: "staged while the game runs, refused as still running, the warning gone when the game ends, then applied",
    async run({ open, shot }) {
      const { page } = await open({ manual: ["apply_update"], clientRunning: true, clock: true });
      await standIn.emit(page, "download-progress", progress(50, 100, 2048));
      await waitForPanel(page, { state: "downloading" }, "downloading");
      await standIn.emit(page, "update-staged", null);
      const staged = await waitForPanel(page, { state: "pending_update", label: "100.0%", caption: null }, "staged");
      assertEqual(staged.notice, { text: "A new update has been downloaded. Close the game to finish the update.", warning: false }, "amber notice");
      assertEqual(staged.buttons, [{ text: "Apply Update", enabled: true }], "Apply Update replaces Play");
      await shot(page, "pending-update");

      await page.getByRole("button", { name: "Apply Update" }).click();
      const applying = await waitForPanel(page, { state: "applying" }, "applying");
      assertEqual(applying.notice, { text: "Applying update...", warning: false }, "applying notice");
      await standIn.settle(page, "apply_update", false, STILL_RUNNING);
      const refused = await waitForPanel(page, { state: "pending_update" }, "refused");
      assertEqual(refused.notice, { text: "The game is still running! You must close it before the update can be applied.", warning: true }, "red warning");
      assertEqual(refused.label, "100.0%", "a refused apply leaves the bar full");
      await shot(page, "game-still-running");
      // The warning holds while the game runs and goes by itself once it has ended; the update still waits.
      await page.clock.runFor(9000);
      await waitForPanel(page, { notice: { text: "The game is still running! You must close it before the update can be applied.", warning: true } }, "still warned");
      await standIn.setLive(page, "clientRunning", false);
      await page.clock.runFor(3000);
      const ended = await waitForPanel(
        page,
        { state: "pending_update", label: "100.0%", notice: { text: "A new update has been downloaded. Close the game to finish the update.", warning: false } },
        "warning gone after the game ended",
      );
      assertEqual(ended.buttons, [{ text: "Apply Update", enabled: true }], "Apply Update still offered");
      assertEqual(await standIn.count(page, "apply_update"), 1, "nothing applied by itself");

      await page.getByRole("button", { name: "Apply Update" }).click();
      await waitForPanel(page, { state: "applying", notice: { text: "Applying update...", warning: false } }, "applying again");
      await standIn.emit(page, "download-progress", progress(30, 120, 999));
      await waitForPanel(page, { state: "applying", label: "25.0%", caption: null, active: true }, "apply progress keeps applying");
      await shot(page, "applying");
      await standIn.emit(page, "download-complete", complete(true, 7));
      await standIn.settle(page, "apply_update", true, null);
      await waitForPanel(page, { state: "complete", notice: null, buttons: PLAY_ENABLED }, "applied");
      assertEqual(await standIn.count(page, "apply_update"), 2, "apply_update invocations");
    },
  },
  {
    name: "failure keeps the bar, shows Retry; Retry starts again",
    async run({ open, shot }) {
      const { page } = await open({ manual: ["start_download"] });
      await until(() => standIn.heldCount(page, "start_download"), "first start_download");
      await standIn.emit(page, "download-progress", progress(30, 100, 4096));
      await standIn.settle(page, "start_download", false, "Failed to fetch manifest: connection refused");
      const failed = await waitForPanel(page, { state: "error", label: "30.0%", caption: null }, "error");
      assertEqual(failed.buttons, [{ text: "Retry", enabled: true }, { text: "Play", enabled: false }], "Retry before a disabled Play");
      assertEqual(failed.notice, { text: "No connection to the update server. Check your internet connection, then Retry.", warning: true }, "the failure is explained");
      assertEqual(failed.active, false, "a failed bar stands still");
      await shot(page, "error-retry");
      // The details can be read, selected and copied for a report.
      await page.getByRole("button", { name: "Details" }).click();
      const details = page.getByTestId("failure-details");
      assertEqual(await details.evaluate((node) => getComputedStyle(node).userSelect), "text", "details are selectable");
      await page.getByRole("button", { name: "Copy" }).click();
      await until(
        () =>
          page.evaluate(
            () =>
              document.querySelector("[data-testid=copy-details]").textContent === "Copied" ||
              window.getSelection().toString().includes("connection refused"),
          ),
        "details copied, or selected for Ctrl+C where the clipboard is refused",
      );
      await shot(page, "error-details-copy");
      await page.getByRole("button", { name: "Retry" }).click();
      // The transfer failed: Retry goes on from the bytes kept, so the bar stays where it was.
      await waitForPanel(page, { state: "checking", label: "30.0%", status: "Checking files…", notice: null, buttons: CANCEL_AND_PLAY_DISABLED }, "checking after Retry, the bar kept");
      // The focus is handed on in the render after Retry's; it must land in the panel.
      await until(
        () => page.evaluate(() => document.querySelector(".download-panel").contains(document.activeElement)),
        "the focus stays in the panel when Retry goes away",
      );
      await until(() => standIn.heldCount(page, "start_download"), "second start_download");
      assertEqual(await standIn.count(page, "start_download"), 2, "start_download invocations");
      await standIn.emit(page, "download-complete", complete(false, 0, ["Archive digest mismatch"]));
      await waitForPanel(page, { state: "error" }, "failed completion");
    },
  },
  {
    name: "auto-play once with the chosen client, window closes 2000 ms after launch",
    async run({ open }) {
      const { page } = await open({ stores: { "settings.json": { autoPlay: true } }, manual: ["start_download"] });
      await until(() => standIn.heldCount(page, "start_download"), "start_download");
      await standIn.emit(page, "download-complete", complete(true, 3));
      await until(() => standIn.count(page, "start_game"), "auto-play launched");
      const [launch] = await standIn.calls(page, "start_game");
      assertEqual(launch.args, { clientName: "64-bit OpenGL" }, "engine 2 picks the OpenGL client");
      const [closed] = await until(() => standIn.calls(page, "window.close").then((c) => c.length && c), "window closed");
      const delay = closed.at - launch.at;
      assert(delay >= 2000 && delay < 2500, `window closed ${delay.toFixed(0)} ms after the launch, expected 2000 ms`);

      // A later ready state never auto-plays again.
      await standIn.settle(page, "start_download", true, null);
      await standIn.emit(page, "download-complete", complete(false, 0, ["boom"]));
      await waitForPanel(page, { state: "error" }, "error");
      await page.getByRole("button", { name: "Retry" }).click();
      await standIn.emit(page, "download-complete", complete(true, 5));
      await waitForPanel(page, { state: "complete" }, "complete after Retry");
      await standIn.emit(page, "download-progress", progress(0, 0, 0));
      // Play comes back once the first client has ended; then a deliberate click starts it again.
      await waitForPanel(page, { buttons: PLAY_ENABLED }, "Play after the first client ended");
      await page.locator(".main-button").click();
      await until(() => standIn.count(page, "window.close").then((n) => n === 2), "window closed after the Play launch");
      assertEqual(await standIn.count(page, "start_game"), 2, "only the Play click launched after Retry");
    },
  },
  {
    name: "Play with close-on-launch off keeps the window; refused launch keeps it too",
    async run({ open }) {
      const { page } = await open({ clock: true, engine: 1, stores: { "settings.json": { closeOnLaunch: false } } });
      await standIn.emit(page, "download-progress", progress(0, 0, 0));
      await waitForPanel(page, { buttons: PLAY_ENABLED }, "ready");
      assertEqual(await standIn.count(page, "start_game"), 0, "no auto-play when the key is absent");
      await page.getByRole("button", { name: "Play" }).click();
      await until(() => standIn.count(page, "start_game"), "Play launched");
      assertEqual((await standIn.calls(page, "start_game"))[0].args, { clientName: "64-bit DirectX" }, "engine 1 picks DirectX");
      await page.clock.runFor(5000);
      assertEqual(await standIn.count(page, "window.close"), 0, "window stays open");

      for (const [refusal, logged, sentence] of [
        ["PENDING_UPDATE: An update is waiting. Close the game and apply it first.", "warning: Game launch blocked: pending update", "An update is waiting. Close the running game to finish it before playing."],
        ["Failed to launch game: Exec format error", "error: Failed to start game: Failed to launch game: Exec format error", "The game couldn't be started. Try again, or repair the game files in Settings."],
      ]) {
        const refused = await open({ clock: true, manual: ["start_game"] });
        await standIn.emit(refused.page, "download-progress", progress(0, 0, 0));
        await refused.page.getByRole("button", { name: "Play" }).click();
        await until(() => standIn.heldCount(refused.page, "start_game"), "launch requested");
        await standIn.settle(refused.page, "start_game", false, refusal);
        await until(() => refused.logs.includes(logged), `logged ${logged}`);
        await refused.page.clock.runFor(5000);
        assertEqual(await standIn.count(refused.page, "window.close"), 0, "window stays open after a refused launch");
        const view = await panelView(refused.page);
        assertEqual(view.notice, { text: sentence, warning: true }, "a refused launch is explained");
        assertEqual(view.buttons, PLAY_ENABLED, "Play is offered again after a refusal");
      }
    },
  },
  {
    name: "settings: defaults, written on toggle, read afresh on every opening; Repair confirmed, then closes",
    async run({ open, shot }) {
      const { page } = await open({ manual: ["repair_client"] });
      const dialog = page.getByRole("dialog");
      const autoPlay = page.getByRole("switch", { name: "Auto-play" });
      const closeOnLaunch = page.getByRole("switch", { name: "Close on launch" });

      await page.getByRole("button", { name: "Settings" }).click();
      await dialog.waitFor();
      assertEqual([await autoPlay.isChecked(), await closeOnLaunch.isChecked()], [false, true], "fresh defaults");
      assertEqual(await standIn.stores(page), { "settings.json": {} }, "nothing written on opening");
      await shot(page, "settings");
      await page.getByText("Auto-play", { exact: true }).click();
      await until(async () => (await standIn.stores(page))["settings.json"].autoPlay === true, "autoPlay written");
      assertEqual(await autoPlay.isChecked(), true, "switch shows the new value");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });

      await standIn.setStoreValue(page, "settings.json", "closeOnLaunch", false);
      await standIn.setStoreValue(page, "settings.json", "autoPlay", false);
      await page.getByRole("button", { name: "Settings" }).click();
      await until(async () => !(await autoPlay.isChecked()) && !(await closeOnLaunch.isChecked()), "values reread on opening");
      await page.mouse.click(20, 660); // the backdrop
      await dialog.waitFor({ state: "detached" });

      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByRole("button", { name: "Close settings" }).click();
      await dialog.waitFor({ state: "detached" });

      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByRole("button", { name: "Repair" }).click();
      await page.getByRole("button", { name: "Delete and download" }).click();
      await dialog.waitFor({ state: "detached" });
      await until(() => standIn.heldCount(page, "repair_client"), "repair_client invoked");
      assertEqual(await standIn.heldCount(page, "repair_client"), 1, "dialog closed while repair still runs");
      await waitForPanel(page, { state: "checking", label: "0.0%" }, "the repair's run starts from nothing");
      // Refused by the native side after all (the game started in between): shown like any failure.
      await standIn.settle(page, "repair_client", false, "The game client is currently running. Please close it before repairing.");
      await waitForPanel(page, { state: "error", notice: { text: "The game is running. Close it before repairing.", warning: true } }, "repair refusal shown");
    },
  },
  {
    name: "settings: the game folder with its free space; a refused folder says why; Move shows its progress and the new folder",
    async run({ open, shot }) {
      const { page } = await open({ manual: ["move_install"] });
      await page.getByRole("button", { name: "Settings" }).click();
      const section = page.getByTestId("install-location");
      await until(async () => (await section.getByTestId("install-location-path").textContent())?.includes("42 GB free"), "folder and free space shown");
      assertEqual(await section.getByTestId("install-location-path").textContent(), "/home/player/.local/share/Quorvin (default) · 42 GB free", "the folder line");
      await shot(page, "settings-install-folder");

      await section.getByRole("button", { name: "Change…" }).click();
      const field = section.getByLabel("New game folder");
      await field.fill("/usr/games/quorvin");
      await section.getByRole("button", { name: "Check" }).click();
      await section.getByRole("alert").waitFor();
      assertEqual(await section.getByRole("alert").textContent(), "This is a system folder. Choose a folder of your own.", "system folder refused");
      await shot(page, "settings-install-folder-refused");
      assertEqual(await assertAccessible(page, "install folder refused"), [], "axe finds nothing with a refusal shown");
      await field.fill("/home/player/photos");
      assertEqual(await section.getByRole("alert").count(), 0, "the refusal goes once the text changes");
      await field.press("Enter");
      await until(async () => (await section.getByRole("alert").textContent().catch(() => "")) === "The new folder must be empty.", "a full folder refused");

      await field.fill("/mnt/games/quorvin");
      await section.getByRole("button", { name: "Check" }).click();
      await section.getByText("This folder can be used: 120 GB free.").waitFor();
      await section.getByRole("button", { name: "Move here" }).click();
      await until(() => standIn.heldCount(page, "move_install"), "move_install invoked");
      // Progress that follows the request at once is not lost: the page listens before it asks.
      await standIn.emit(page, "install-move-progress", { phase: "copy", done: 45, total: 100 });
      assertEqual((await standIn.calls(page, "move_install"))[0].args, { path: "/mnt/games/quorvin" }, "the checked folder is moved to");
      await section.getByText("Copying the game: 45%").waitFor();
      assertEqual(await section.getByRole("button", { name: "Check" }).isDisabled(), true, "no second move while one runs");
      await shot(page, "settings-install-folder-moving");
      assertEqual(await assertAccessible(page, "moving"), [], "axe finds nothing while moving");
      await standIn.emit(page, "install-move-progress", { phase: "verify", done: 100, total: 100 });
      await section.getByText("Checking the copy: 100%").waitFor();
      await standIn.settle(page, "move_install", true, { path: "/mnt/games/quorvin", install_dir: "/mnt/games/quorvin/orvik", is_default: false, default_path: "/home/player/.local/share/Quorvin", free_bytes: 120e9, installed: true });
      await section.getByText("The game was moved.").waitFor();
      assertEqual(await section.getByTestId("install-location-path").textContent(), "/mnt/games/quorvin · 120 GB free", "the new folder shown");
      await shot(page, "settings-install-folder-moved");
      assertEqual(await assertAccessible(page, "moved"), [], "axe finds nothing once moved");

      // A move refused by the native side (the game was started in between) says so in the player's words.
      await section.getByRole("button", { name: "Change…" }).click();
      await field.fill("/srv/quorvin");
      await section.getByRole("button", { name: "Check" }).click();
      await section.getByRole("button", { name: "Move here" }).click();
      await until(() => standIn.heldCount(page, "move_install"), "second move_install invoked");
      await standIn.settle(page, "move_install", false, "The game is running. Close it before moving it.");
      await until(async () => (await section.getByRole("alert").textContent().catch(() => "")) === "The game is running. Close it before moving it.", "refused move shown");
      await shot(page, "settings-install-folder-move-refused");
    },
  },
  {
    name: "settings: the game folder in Polish and Spanish, chosen before the first install",
    async run({ open, shot }) {
      for (const [locale, change, check, use, chosen] of [
        ["pl-PL", "Zmień…", "Sprawdź", "Użyj tego folderu", "Gra zostanie zainstalowana w tym folderze."],
        ["es-ES", "Cambiar…", "Comprobar", "Usar esta carpeta", "El juego se instalará en esta carpeta."],
      ]) {
        const installLocation = { path: "/home/player/.local/share/Quorvin", install_dir: "/home/player/.local/share/Quorvin/orvik", is_default: true, default_path: "/home/player/.local/share/Quorvin", free_bytes: 42e9, installed: false };
        const { page } = await open({ locale, installLocation });
        await page.getByRole("button", { name: locale === "pl-PL" ? "Ustawienia" : "Ajustes" }).click();
        const section = page.getByTestId("install-location");
        await section.getByRole("button", { name: change }).click();
        await section.getByRole("textbox").fill("/home/player/games");
        await section.getByRole("button", { name: check }).click();
        await section.getByRole("button", { name: use }).click();
        await section.getByText(chosen).waitFor();
        assertEqual((await standIn.calls(page, "set_install_location"))[0].args, { path: "/home/player/games" }, `${locale}: chosen, not moved`);
        assertEqual(await standIn.count(page, "move_install"), 0, `${locale}: nothing to move`);
        await shot(page, `settings-install-folder-chosen-${locale}`);
      }
    },
  },
  {
    name: "settings: download speed limit off by default, applied at once as it changes, refused when it does not read, kept and applied at start",
    async run({ open, shot }) {
      const { page } = await open();
      const limitCalls = async (p = page) => (await standIn.calls(p, "set_download_limit")).map((c) => c.args.bytesPerSecond);
      const storedLimit = async (p = page) => (await standIn.stores(p))["settings.json"]?.downloadLimit;
      assertEqual(await limitCalls(), [], "no limit handed over at start when none is kept");

      await page.getByRole("button", { name: "Settings" }).click();
      const toggle = page.getByRole("switch", { name: "Limit download speed" });
      const figure = page.getByRole("textbox", { name: "Download speed limit in MB/s" });
      await until(() => toggle.isEnabled(), "the kept limit read");
      assertEqual([await toggle.isChecked(), await figure.isDisabled(), await figure.inputValue()], [false, true, "5"], "off, the usual figure waiting");
      assertEqual(await storedLimit(), undefined, "nothing written on opening");

      await page.getByText("Limit download speed", { exact: true }).click();
      await until(async () => (await limitCalls()).join() === "5000000", "5 MB/s applied when switched on");
      await until(async () => (await storedLimit()) === 5, "5 MB/s kept");
      assert(await figure.isEnabled(), "the figure can be changed");

      await figure.fill("2.5");
      await until(async () => (await limitCalls()).at(-1) === 2_500_000 && (await storedLimit()) === 2.5, "2.5 MB/s applied and kept");
      const applied = (await limitCalls()).length;
      for (const wrong of ["abc", "0", "2,5", "5000"]) {
        await figure.fill(wrong);
        await page.getByText("Enter a speed from 0.1 to 1000 MB/s").waitFor();
        assertEqual(await figure.getAttribute("aria-invalid"), "true", `${wrong} marked`);
      }
      await shot(page, "settings-download-limit-refused");
      assertEqual((await limitCalls()).length, applied, "a figure that does not read changes nothing");
      assertEqual(await storedLimit(), 2.5, "the last good figure stays kept");
      await figure.fill("12");
      await until(async () => (await limitCalls()).at(-1) === 12_000_000, "12 MB/s applied");
      await page.getByText("Leave room on your connection for others at home").waitFor();
      await shot(page, "settings-download-limit");

      await toggle.click();
      await until(async () => (await limitCalls()).at(-1) === 0 && (await storedLimit()) === 0, "switched off: no limit, kept as off");
      assert(await figure.isDisabled(), "the figure rests while off");

      // A kept limit reaches the native side before the first download starts, and the dialog shows it.
      const kept = await open({ manual: ["start_download"], stores: { "settings.json": { downloadLimit: 7.5 } } });
      await until(() => standIn.heldCount(kept.page, "start_download"), "start_download invoked");
      const order = (await standIn.calls(kept.page)).map((c) => c.name).filter((n) => n === "set_download_limit" || n === "start_download");
      assertEqual(order, ["set_download_limit", "start_download"], "limit before the first download");
      assertEqual(await limitCalls(kept.page), [7_500_000], "the kept figure in bytes a second");
      await kept.page.getByRole("button", { name: "Settings" }).click();
      await until(() => kept.page.getByRole("switch", { name: "Limit download speed" }).isChecked(), "kept limit shown on");
      assertEqual(await kept.page.getByRole("textbox", { name: "Download speed limit in MB/s" }).inputValue(), "7.5", "kept figure shown");

      // Each language reads its own decimal comma, and says so when a figure does not read.
      for (const { locale, settings, toggleName, field, shown, typed, bytes, refused, caption, picture } of [
        {
          locale: "es-ES", settings: "Ajustes", toggleName: "Limitar la velocidad de descarga", field: "Límite de velocidad de descarga en MB/s",
          shown: "2,5", typed: "3,5", bytes: 3_500_000, refused: "Escribe una velocidad de 0,1 a 1000 MB/s",
          caption: "Deja parte de tu conexión libre para los demás en casa", picture: "settings-download-limit-spanish",
        },
        {
          locale: "pl-PL", settings: "Ustawienia", toggleName: "Ogranicz prędkość pobierania", field: "Limit prędkości pobierania w MB/s",
          shown: "2,5", typed: "0,5", bytes: 500_000, refused: "Wpisz prędkość od 0,1 do 1000 MB/s",
          caption: "Zostaw część łącza dla innych domowników", picture: "settings-download-limit-polish",
        },
      ]) {
        const translated = await open({ locale, stores: { "settings.json": { downloadLimit: 2.5 } } });
        const p = translated.page;
        await p.getByRole("button", { name: settings, exact: true }).click();
        await until(() => p.getByRole("switch", { name: toggleName }).isChecked(), `${locale}: kept limit shown on`);
        const input = p.getByRole("textbox", { name: field });
        assertEqual(await input.inputValue(), shown, `${locale}: figure with the language's decimal comma`);
        await p.getByText(caption).waitFor();
        await input.fill(typed);
        await until(async () => (await limitCalls(p)).at(-1) === bytes, `${locale}: ${typed} applied`);
        await shot(p, picture);
        await input.fill("x");
        await p.getByText(refused).waitFor();
        await shot(p, `${picture}-refused`);
      }
    },
  },
  {
    name: "verify files: offered before Repair, no confirmation, Verifying n of N files, then only the download of what is broken",
    async run({ open, shot }) {
      const { page } = await open({ manual: ["verify_client"] });
      const dialog = page.getByRole("dialog");
      await standIn.emit(page, "download-progress", progress(0, 0, 0));
      await waitForPanel(page, { state: "up-to-date" }, "up to date");

      await page.getByRole("button", { name: "Settings" }).click();
      await dialog.waitFor();
      const actions = await dialog.locator("button.repair-button").allTextContents();
      assertEqual(actions.filter((text) => text === "Verify files" || text === "Repair"), ["Verify files", "Repair"], "Verify is offered first");
      await shot(page, "settings-verify");
      await page.getByRole("button", { name: "Verify files" }).click();
      await dialog.waitFor({ state: "detached" });
      await until(() => standIn.heldCount(page, "verify_client"), "verify_client invoked");
      await waitForPanel(page, { state: "checking", label: "0.0%", buttons: CANCEL_AND_PLAY_DISABLED }, "a new run from nothing");

      await standIn.emit(page, "verify-progress", { checked: 0, total: 4000 });
      await standIn.emit(page, "verify-progress", { checked: 1200, total: 4000 });
      const reading = await waitForPanel(
        page,
        { state: "checking", status: "Verifying 1200 of 4000 files", label: "30.0%", active: true, caption: null, buttons: CANCEL_AND_PLAY_DISABLED },
        "reading the files",
      );
      assertEqual(reading.notice, null, "no notice while reading");
      assertEqual(await page.getByTestId("run-announcement").textContent(), "Verifying files…", "a screen reader hears the step, not every count");
      await shot(page, "verifying-files");
      await standIn.emit(page, "verify-progress", { checked: 4000, total: 4000 });
      await waitForPanel(page, { status: "Verifying 4000 of 4000 files", label: "100.0%" }, "every file read");
      // Only the broken files are fetched: the bar starts again for their bytes.
      await standIn.emit(page, "download-progress", progress(2 * MB, 8 * MB, 1 * MB));
      await waitForPanel(page, { state: "downloading", status: "Downloading 2 MB of 8 MB", label: "25.0%", buttons: PAUSE_AND_PLAY_DISABLED }, "fetching the broken files");
      await standIn.emit(page, "download-step", { step: "verifying" });
      await standIn.emit(page, "download-complete", complete(true, 2));
      await standIn.settle(page, "verify_client", true, null);
      await waitForPanel(page, { state: "complete", label: "100.0%", buttons: PLAY_ENABLED }, "verified");

      // A verification that fails is retried as a verification, not as an ordinary check.
      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByRole("button", { name: "Verify files" }).click();
      await until(() => standIn.heldCount(page, "verify_client"), "second verify_client invoked");
      await standIn.settle(page, "verify_client", false, "HTTP request failed: Couldn't connect to server");
      await waitForPanel(page, { state: "error" }, "verification failed");
      const downloads = await standIn.count(page, "start_download");
      await page.getByRole("button", { name: "Retry" }).click();
      await until(() => standIn.heldCount(page, "verify_client"), "Retry verifies again");
      assertEqual(await standIn.count(page, "start_download"), downloads, "no ordinary check instead");
      await standIn.settle(page, "verify_client", false, "The game client is currently running. Please close it before verifying the files.");
      await waitForPanel(page, { state: "error", notice: { text: "The game is running. Close it before verifying the files.", warning: true } }, "native refusal explained");

      // With the game running the dialog refuses at once and nothing starts.
      await standIn.setLive(page, "clientRunning", true);
      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByRole("button", { name: "Verify files" }).click();
      await dialog.getByRole("alert").filter({ hasText: "The game is running. Close it before verifying the files." }).waitFor();
      assertEqual(await standIn.count(page, "verify_client"), 3, "no verification while the game runs");
      await shot(page, "settings-verify-refused");

      for (const [locale, button, status] of [
        ["es-ES", "Verificar archivos", "Verificando 3 de 10 archivos"],
        ["pl-PL", "Zweryfikuj pliki", "Weryfikacja plików: 3 z 10"],
      ]) {
        const translated = await open({ locale, manual: ["verify_client"] });
        await translated.page.getByRole("button", { name: locale === "es-ES" ? "Ajustes" : "Ustawienia" }).click();
        await translated.page.getByRole("button", { name: button }).click();
        await until(() => standIn.heldCount(translated.page, "verify_client"), `${locale}: verify_client invoked`);
        await standIn.emit(translated.page, "verify-progress", { checked: 3, total: 10 });
        await waitForPanel(translated.page, { state: "checking", status, label: "30.0%" }, `${locale}: reading`);
      }
    },
  },
  {
    name: "title bar: drag from the bar and the logo only; cross closes the window",
    async run({ open }) {
      const { page } = await open();
      const bar = page.getByTestId("title-bar");
      const box = await bar.boundingBox();
      assertEqual([box.y, box.height], [0, 40], "title bar at the top, 40 px high");
      await page.mouse.move(box.width / 2, 20);
      await page.mouse.down();
      await page.mouse.up();
      await until(() => standIn.count(page, "window.start_dragging").then((n) => n === 1), "drag from the empty bar");
      const logo = await page.getByRole("img", { name: "Quorvin" }).boundingBox();
      assertEqual(logo.height, 32, "logo height");
      await page.mouse.click(logo.x + logo.width / 2, logo.y + logo.height / 2);
      await until(() => standIn.count(page, "window.start_dragging").then((n) => n === 2), "drag from the logo");
      await page.getByRole("button", { name: "Settings" }).click();
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "Close", exact: true }).click();
      await until(() => standIn.count(page, "window.close"), "cross closes the window");
      assertEqual(await standIn.count(page, "window.start_dragging"), 2, "buttons never start a drag");
    },
  },
  {
    name: "news: tags and colours, verbatim dates, links only where present; link buttons",
    async run({ open }) {
      const { page } = await open();
      await until(() => page.locator(".news-item").count().then((n) => n === 5), "five entries");
      const items = await page.locator(".news-item").evaluateAll((nodes) =>
        nodes.map((n) => {
          const tag = n.querySelector(".news-tag");
          const style = getComputedStyle(tag);
          return { tag: tag.textContent, colour: style.color, background: style.backgroundColor, date: n.querySelector(".news-date").textContent, cursor: getComputedStyle(n).cursor };
        }),
      );
      assertEqual(items.map((i) => i.tag), ["UPDATE", "EVENT", "HOTFIX", "NEWS", "PATCH"], "tags");
      assertEqual(items.map((i) => i.date), NEWS_ALL_TAGS.map((n) => n.date), "dates verbatim");
      assertEqual(items.map((i) => i.colour), ["rgb(0, 174, 255)", "rgb(242, 175, 78)", "rgb(255, 68, 68)", "rgb(76, 175, 80)", "rgb(160, 160, 160)"], "tag colours");
      assertEqual(items[2].background, "rgba(255, 68, 68, 0.133)", "hotfix background #ff444422");
      assertEqual(items.map((i) => i.cursor), ["pointer", "pointer", "default", "default", "default"], "clickable only with a link");
      await page.locator(".news-item").nth(2).click();
      await page.locator(".news-item").nth(3).click();
      assertEqual(await standIn.count(page, "opener.open_url"), 0, "entries without a link do nothing");
      await page.locator(".news-item").nth(1).click();
      await until(() => standIn.count(page, "opener.open_url"), "linked entry opens");
      await page.getByRole("button", { name: "Discord" }).click();
      await until(() => standIn.count(page, "opener.open_url").then((n) => n === 2), "Discord opens");
      const opened = (await standIn.calls(page, "opener.open_url")).map((c) => c.args.url);
      assertEqual(opened, [NEWS_ALL_TAGS[1].link, CONFIG.DISCORD_INVITE], "opened addresses");
    },
  },
  {
    name: "a link the system cannot open: a notice with its address to copy, closed by its button",
    async run({ open, shot }) {
      const { page } = await open({ openUrlFails: true });
      await page.getByRole("button", { name: "Discord" }).click();
      const notice = page.getByRole("alert").filter({ hasText: "The link couldn't be opened." });
      await notice.waitFor();
      assertEqual(await notice.locator(".open-failure-target").textContent(), CONFIG.DISCORD_INVITE, "the address");
      await notice.getByRole("button", { name: "Copy" }).click();
      await notice.getByRole("button", { name: "Copied" }).waitFor();
      await shot(page, "link-failed");
      await notice.getByRole("button", { name: "Close notice" }).click();
      await until(async () => (await page.locator(".open-failure").count()) === 0, "notice closed");
    },
  },
  {
    name: "news: empty, non-array, broken and failing replies show \"No news available.\"",
    async run({ open }) {
      for (const news of ["empty", "object", "broken", "error"]) {
        const { page, context } = await open({ news });
        await until(() => page.getByText("No news available.").isVisible(), `no news for ${news}`);
        assertEqual(await page.locator(".news-loading").count(), 0, `no indicator left for ${news}`);
        await context.close();
      }
    },
  },
  {
    name: "news loading indicator, and link buttons inert until all four addresses arrive",
    async run({ open, shot }) {
      const { page } = await open({ manual: ["get_config"] });
      await page.locator(".news-loading .spinner").waitFor();
      await page.getByRole("button", { name: "Website" }).click();
      await shot(page, "loading");
      assertEqual(await standIn.count(page, "opener.open_url"), 0, "inert before the addresses");
    },
  },
  {
    name: "self-update banner: offer, download progress, Restart now; pushes the title bar down",
    async run({ open, shot }) {
      const notes = "Downloads resume after a dropped connection.\nThe settings show the versions.";
      const { page } = await open({ update: { version: "1.4.2", notes }, manual: ["updater.download_and_install"] });
      const banner = page.locator(".self-update-banner");
      await banner.waitFor();
      assertEqual((await banner.textContent()).trim(), `Launcher update v1.4.2 availableWhat's new${notes}DownloadLater`, "offer text");
      await page.getByText("What's new", { exact: true }).click();
      await page.getByRole("region", { name: "What's new" }).waitFor();
      assertEqual(await page.getByRole("region", { name: "What's new" }).textContent(), notes, "the feed's notes");
      await shot(page, "banner-notes");
      await page.getByText("What's new", { exact: true }).click();
      const bannerBox = await banner.boundingBox();
      const barBox = await page.getByTestId("title-bar").boundingBox();
      assertEqual(barBox.y, bannerBox.y + bannerBox.height, "title bar right under the banner");
      await shot(page, "banner-available");
      await until(() => page.locator(".news-item").count().then((n) => n === NEWS_ALL_TAGS.length), "news listed");
      const shortened = await newsCut(page);
      assert(shortened.overflows, "the banner leaves less room than the news needs");
      assertEqual(shortened.cut, [], "no news entry cut at the list's bottom edge");
      await page.locator(".news-list").evaluate((list) => list.scrollBy(0, 40));
      await until(async () => (await newsCut(page)).cut.length === 0, "no entry cut after scrolling");
      await page.getByRole("button", { name: "Download" }).click();
      await until(() => standIn.heldCount(page, "updater.download_and_install"), "download requested");
      const [request] = await standIn.calls(page, "updater.download_and_install");
      const channel = request.args.progressEvent;
      await standIn.emit(page, channel, { event: "Started", data: { contentLength: 2048 } });
      await standIn.emit(page, channel, { event: "Progress", data: { chunkLength: 500 } });
      await standIn.emit(page, channel, { event: "Progress", data: { chunkLength: 12 } });
      await until(async () => (await banner.textContent()).includes("Downloading update... 25%"), "25 %");
      await shot(page, "banner-downloading");
      await standIn.emit(page, channel, { event: "Finished" });
      await standIn.settle(page, "updater.download_and_install", true, null);
      await page.getByRole("button", { name: "Restart now" }).waitFor();
      assert((await banner.textContent()).includes("Update ready!"), "ready text");
      await shot(page, "banner-ready");
      await page.getByRole("button", { name: "Restart now" }).click();
      await until(() => standIn.count(page, "process.relaunch"), "relaunch requested");
    },
  },
  {
    name: "self-update banner: an update the package manager brings is announced with where it comes from, no Download",
    async run({ open, shot }) {
      const { page } = await open({ update: { version: "2.1.0", systemManaged: true } });
      const banner = page.locator(".self-update-banner");
      await banner.waitFor();
      assertEqual(
        (await banner.textContent()).trim(),
        "Launcher update v2.1.0 availableUpdates of this launcher come from your system's package manager.Later",
        "announcement text",
      );
      assertEqual(await page.getByRole("button", { name: "Download" }).count(), 0, "nothing to download");
      await shot(page, "banner-system-managed");
      assertEqual(await standIn.count(page, "updater.download_and_install"), 0, "no download asked");
    },
  },
  {
    name: "self-update banner: a failed install shows its failure and tries again; a refused signature says so without Try again; no update keeps it hidden",
    async run({ open, shot }) {
      const { page, context } = await open({ update: { version: "3.0.0" }, manual: ["updater.download_and_install"] });
      await page.getByRole("button", { name: "Download" }).click();
      await until(() => standIn.heldCount(page, "updater.download_and_install"), "download requested");
      await standIn.settle(page, "updater.download_and_install", false, "Failed to download update: the connection broke off");
      await page.getByText("Update failed: Failed to download update: the connection broke off", { exact: true }).waitFor();
      await shot(page, "banner-error");
      await page.getByRole("button", { name: "Try again" }).click();
      await until(async () => (await standIn.calls(page, "updater.download_and_install")).length === 2, "second attempt");
      await until(() => standIn.heldCount(page, "updater.download_and_install"), "second download held");
      await standIn.settle(page, "updater.download_and_install", false, "Signature verification failed: signed with a different key");
      await page.getByText("This update is not signed by us. It was not installed.", { exact: true }).waitFor();
      assertEqual(await page.getByRole("button", { name: "Try again" }).count(), 0, "no Try again that cannot help");
      await shot(page, "banner-not-signed");
      await page.getByRole("button", { name: "Dismiss" }).click();
      await until(async () => (await page.locator(".self-update-banner").count()) === 0, "banner dismissed");
      await context.close();

      const fresh = await open({});
      await until(() => standIn.count(fresh.page, "updater.check"), "check asked");
      await waitForPanel(fresh.page, { state: "checking" }, "page running");
      assertEqual(await fresh.page.locator(".self-update-banner").count(), 0, "no banner when current");
    },
  },
  {
    name: "self-update banner: Later hides the offer and keeps that version hidden; a newer one is offered again",
    async run({ open }) {
      const first = await open({ update: { version: "1.4.2" } });
      await first.page.getByRole("button", { name: "Later" }).click();
      await until(async () => (await first.page.locator(".self-update-banner").count()) === 0, "banner hidden");
      await until(async () => (await standIn.stores(first.page))["settings.json"]?.launcherUpdateLater === "1.4.2", "Later stored");
      await first.context.close();

      const again = await open({ update: { version: "1.4.2" }, stores: { "settings.json": { launcherUpdateLater: "1.4.2" } } });
      await until(() => standIn.count(again.page, "updater.check"), "check asked");
      await waitForPanel(again.page, { state: "checking" }, "page running");
      assertEqual(await again.page.locator(".self-update-banner").count(), 0, "the put-off version stays hidden");
      await again.context.close();

      const newer = await open({ update: { version: "1.5.0" }, stores: { "settings.json": { launcherUpdateLater: "1.4.2" } } });
      await newer.page.locator(".self-update-banner").waitFor();
      assertEqual(await newer.page.locator(".banner-version").textContent(), "v1.5.0", "a newer version is offered");
    },
  },
  {
    name: "keyboard: Tab reaches every control with a visible focus ring, linked news included",
    async run({ open, shot }) {
      const { page } = await open({ update: { version: "1.4.2" } });
      await page.locator(".self-update-banner").waitFor();
      await until(() => page.locator(".news-item").count().then((n) => n === NEWS_ALL_TAGS.length), "news listed");
      await standIn.emit(page, "download-progress", progress(0, 0, 0));
      await waitForPanel(page, { buttons: PLAY_ENABLED }, "ready");
      const walk = [];
      for (let i = 0; i < 12; i++) {
        await page.keyboard.press("Tab");
        walk.push(await focusedControl(page));
      }
      const linked = NEWS_ALL_TAGS.filter((n) => n.link).map((n) => n.title);
      assertEqual(walk.map((c) => c.name), ["Download", "Later", "Settings", "Minimize", "Close", "Website", "Wiki", "Register", "Discord", ...linked, "Play"], "tab order");
      const ringless = walk.filter((c) => !c.ring).map((c) => c.name);
      assertEqual(ringless, [], "controls without a focus ring");
      await page.keyboard.press("Shift+Tab");
      assertEqual((await focusedControl(page)).name, linked[1], "Shift+Tab goes back");
      await page.keyboard.press("Enter");
      await until(() => standIn.count(page, "opener.open_url"), "Enter opens the linked entry");
      assertEqual((await standIn.calls(page, "opener.open_url"))[0].args.url, NEWS_ALL_TAGS[1].link, "opened address");
      await shot(page, "keyboard-news-focus");
    },
  },
  {
    name: "keyboard: Settings takes the focus, keeps it inside, and gives it back to the gear",
    async run({ open, shot }) {
      const { page } = await open({ manual: ["repair_client"] });
      const dialog = page.getByRole("dialog");
      const gear = page.getByRole("button", { name: "Settings" });
      const focusedName = async () => (await focusedControl(page)).name;
      const gearFocused = () => gear.evaluate((el) => el === document.activeElement);

      await gear.focus();
      await page.keyboard.press("Enter");
      await dialog.waitFor();
      assertEqual(await focusedName(), "Close settings", "focus moves into the dialog");
      const forward = [];
      // The speed figure is skipped while the limit is off.
      const cycle = ["Auto-play", "Close on launch", "Limit download speed", "Language", "Change…", "Verify files", "Repair", "Open game folder", "Open logs folder", "Close settings", "Auto-play"];
      for (let i = 0; i < cycle.length; i++) {
        await page.keyboard.press("Tab");
        forward.push(await focusedControl(page));
      }
      assertEqual(forward.map((c) => c.name), cycle, "Tab cycles inside");
      assertEqual(forward.filter((c) => !c.ring).map((c) => c.name), [], "dialog controls without a focus ring");
      await shot(page, "settings-keyboard");
      await page.keyboard.press("Space");
      await until(async () => (await standIn.stores(page))["settings.json"].autoPlay === true, "Space toggles auto-play");
      const backward = [];
      for (let i = 0; i < 2; i++) {
        await page.keyboard.press("Shift+Tab");
        backward.push(await focusedName());
      }
      assertEqual(backward, ["Close settings", "Open logs folder"], "Shift+Tab wraps backwards");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert(await gearFocused(), "Escape returns the focus to the gear");

      // Every other way out hands the focus back too, also when the dialog was opened with the mouse.
      for (const [how, close] of [
        ["Close settings", () => page.getByRole("button", { name: "Close settings" }).click()],
        ["backdrop", () => page.mouse.click(20, 660)],
        ["Repair by keyboard", async () => {
          await page.getByRole("button", { name: "Repair" }).focus();
          await page.keyboard.press("Enter");
          await page.getByRole("button", { name: "Delete and download" }).focus();
          await page.keyboard.press("Enter");
        }],
      ]) {
        await page.locator("body").focus();
        await gear.click();
        await dialog.waitFor();
        await close();
        await dialog.waitFor({ state: "detached" });
        assert(await gearFocused(), `focus back on the gear after ${how}`);
      }
      assertEqual(await standIn.heldCount(page, "repair_client"), 1, "Repair ran once");
    },
  },
  {
    name: "a running download animates nothing (each frame costs the web process); reduce motion stops the spinner",
    async run({ open }) {
      const { page } = await open({ manual: ["get_config"] });
      await page.locator(".news-loading .spinner").waitFor();
      await standIn.emit(page, "download-progress", progress(50, 100, 2048));
      await waitForPanel(page, { state: "downloading", active: true }, "downloading");
      const motion = () =>
        page.evaluate(() =>
          [".meter-fill.active", ".meter-label", ".news-loading .spinner"].map((s) => {
            const style = getComputedStyle(document.querySelector(s));
            return `${style.animationName}/${style.transitionDuration}`;
          }),
        );
      const running = await motion();
      assertEqual(running.slice(0, 2), ["none/0s", "none/0s"], "the bar neither animates nor eases");
      assert(!running[2].startsWith("none/"), `the news spinner turns: ${running[2]}`);
      assertEqual(await page.locator(".meter-shimmer").count(), 0, "no shimmer over the fill");
      await page.emulateMedia({ reducedMotion: "reduce" });
      assertEqual(await motion(), ["none/0s", "none/0s", "none/0s"], "nothing moves with reduced motion");
    },
  },
  {
    name: "languages: the page follows the system's language, English otherwise; news dates stay verbatim",
    async run({ open, shot }) {
      const cases = [
        { locale: "pl-PL", lang: "pl", play: "Graj", pause: "Wstrzymaj", settings: "Ustawienia", noNews: "Brak aktualności.", caption: "Mapa HD · 840 KB/s · pozostało 1 s" },
        { locale: "es-419", lang: "es", play: "Jugar", pause: "Pausar", settings: "Ajustes", noNews: "No hay noticias disponibles.", caption: "Mapa HD · 840 KB/s · quedan 1 s" },
        { locale: "de-DE", lang: "en", play: "Play", pause: "Pause", settings: "Settings", noNews: "No news available.", caption: "HD map · 840 KB/s · 1 s left" },
      ];
      for (const { locale, lang, play, pause, settings, noNews, caption } of cases) {
        const { page, context } = await open({ locale, news: "empty" });
        assertEqual(await page.evaluate(() => document.documentElement.lang), lang, `${locale}: document language`);
        await until(() => page.getByText(noNews, { exact: true }).isVisible(), `${locale}: no-news text`);
        await standIn.emit(page, "download-progress", progress(9996, 10000, 839987.2, "hdmap"));
        await waitForPanel(page, { caption, buttons: [{ text: pause, enabled: true }, { text: play, enabled: false }] }, `${locale}: panel texts`);
        await page.getByRole("button", { name: settings, exact: true }).click();
        await page.getByRole("dialog", { name: settings }).waitFor();
        if (lang === "pl") await shot(page, "settings-polish");
        await context.close();
      }
      const { page } = await open({ locale: "pl-PL" });
      await until(() => page.locator(".news-item").count().then((n) => n === NEWS_ALL_TAGS.length), "news listed in Polish");
      assertEqual(await page.locator(".news-date").allTextContents(), NEWS_ALL_TAGS.map((n) => n.date), "dates verbatim");
      // Known tags in Polish; a tag the page does not know stays as the news names it.
      assertEqual(await page.locator(".news-tag").allTextContents(), ["AKTUALIZACJA", "WYDARZENIE", "POPRAWKA", "AKTUALNOŚCI", "PATCH"], "tags in Polish");

      // Polish letters come from the packaged Latin Extended face; Cyrillic from the packaged fallback face.
      const loadedFaces = () =>
        page.evaluate(async () => {
          await document.fonts.ready;
          return [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.unicodeRange.split(",")[0]}`).sort();
        });
      await until(async () => (await loadedFaces()).includes("Outfit U+100-2BA"), "Latin Extended face loaded for Polish");
      await page.evaluate(() => {
        document.querySelector(".news-title").textContent = "Обновление клиента";
      });
      await until(async () => (await loadedFaces()).includes("Manrope U+301"), "Cyrillic fallback face loaded");
      const families = await page.evaluate(() => getComputedStyle(document.querySelector(".news-title")).fontFamily);
      assertEqual(families, "Outfit, Manrope, sans-serif", "font stack");
    },
  },
  {
    name: "language: the player's choice outranks the system's from the next opening; figures in native texts read in it",
    async run({ open, shot }) {
      const first = await open({ locale: "de-DE", manual: ["start_download"] });
      await first.page.getByRole("button", { name: "Settings" }).click();
      const choice = first.page.getByRole("combobox", { name: "Language" });
      await until(() => choice.isEnabled(), "the stored choice read");
      assertEqual(await choice.inputValue(), "system", "the system's language until a choice is made");
      await choice.selectOption("es");
      await until(async () => (await standIn.stores(first.page))["settings.json"].language === "es", "choice written");
      await first.page.getByText("The launcher shows this language from its next opening.").waitFor();
      await shot(first.page, "settings-language-chosen");
      await first.context.close();

      const { page } = await open({ locale: "de-DE", manual: ["start_download"], stores: { "settings.json": { language: "es" } } });
      assertEqual(await page.evaluate(() => document.documentElement.lang), "es", "document language from the choice");
      await page.getByRole("button", { name: "Jugar" }).waitFor();
      await until(() => standIn.heldCount(page, "start_download"), "start_download");
      await standIn.settle(page, "start_download", false, "Not enough disk space: need 1.2 GB, 312.5 MB free in /home/ana/.local/share/Quorvin");
      await waitForPanel(
        page,
        { state: "error", notice: { text: "No hay suficiente espacio en disco: se necesitan 1,2 GB y hay 312,5 MB libres en /home/ana/.local/share/Quorvin. Libera espacio y pulsa Reintentar.", warning: true } },
        "disk space in Spanish with Spanish decimals",
      );
      await page.getByRole("button", { name: "Detalles" }).click();
      assertEqual(
        await page.getByTestId("failure-details").textContent(),
        "Not enough disk space: need 1.2 GB, 312.5 MB free in /home/ana/.local/share/Quorvin",
        "Details keep the native text",
      );
      await shot(page, "failure-disk-space-spanish");
      await page.getByRole("button", { name: "Ajustes" }).click();
      const readBack = page.getByRole("combobox", { name: "Idioma" });
      // The dialog reads the choice afresh; the list stays disabled until it has it.
      await until(() => readBack.isEnabled(), "the stored choice read");
      assertEqual(await readBack.inputValue(), "es", "the choice is read back");
    },
  },
  {
    name: "without the native global the page fails clearly instead of hanging",
    async run({ open }) {
      const { page, logs } = await open({ bridge: false });
      const view = await waitForPanel(page, { state: "error" }, "error without a bridge");
      assertEqual(view.buttons, [{ text: "Retry", enabled: true }, { text: "Play", enabled: false }], "Retry offered");
      await until(() => page.getByText("No news available.").isVisible(), "news settles");
      assert(logs.some((line) => line.includes("Native bridge unavailable")), "the reason is logged");
    },
  },
  {
    name: "failures explained: each kind of native text gives its sentence, Details shows the text itself",
    async run({ open, shot }) {
      const { page } = await open({ manual: ["start_download"] });
      const cases = [
        ["Failed to fetch manifest: Could not resolve host: cdn.quorvin.example", "No connection to the update server. Check your internet connection, then Retry."],
        ["Manifest fetch failed with status: 503 Service Unavailable", "The update server is unavailable at the moment. Try again later."],
        ["Not enough disk space: need 1.2 GB, 312 MB free in /home/player/.local/share/Quorvin", "Not enough disk space: need 1.2 GB, 312 MB free in /home/player/.local/share/Quorvin. Free some space, then Retry."],
        ["Extraction failed: orvik: Text file busy", "The game files are in use or can't be written. Close the game or check the folder's permissions, then Retry."],
        ["Attempt 4: Archive hash mismatch: expected 0a1b, got 2c3d", "The download arrived damaged. Retry to download it again."],
        ["Another launcher is updating this installation", "Another launcher is updating this installation. Wait until it has finished, then Retry."],
        ["Failed to resolve local data directory", "Something went wrong. Retry, or look at the details."],
        ["Failed to verify manifest: signed by an unknown key 4C2B0A21F3D9E817", UNSIGNED_SENTENCE],
        [
          "Attempt 1: The server keeps sending damaged data: client.zip: the same wrong bytes came back for 'data/a.otb' (Archive hash mismatch: expected 0a1b, got 2c3d). The copy on the server is damaged; this computer and its connection are not at fault. Try again later.",
          "The update server keeps sending a damaged copy of the game. The fault is on the server, not on this computer; try again later.",
        ],
      ];
      for (const [index, [text, sentence]] of cases.entries()) {
        await until(() => standIn.heldCount(page, "start_download"), `start_download ${index + 1}`);
        await standIn.settle(page, "start_download", false, text);
        const failed = await waitForPanel(page, { state: "error", status: "Update failed", notice: { text: sentence, warning: true } }, text);
        assertEqual(failed.buttons, [{ text: "Retry", enabled: true }, { text: "Play", enabled: false }], `${text}: Retry, Play disabled`);
        await page.getByRole("button", { name: "Details" }).click();
        assertEqual(await page.getByTestId("failure-details").textContent(), text, `${text}: the native text on demand`);
        if (index === 2) await shot(page, "failure-disk-space-details");
        if (text.startsWith("Failed to verify manifest")) await shot(page, "failure-unsigned-content-details");
        if (text.includes("The server keeps sending damaged data")) await shot(page, "failure-server-damaged-details");
        await page.getByRole("button", { name: "Retry" }).click();
        await waitForPanel(page, { state: "checking", notice: null }, `${text}: Retry clears the sentence`);
      }
      assertEqual(
        await standIn.count(page, "check_installed_client"),
        4,
        "only an unreachable CDN, a refused signature or a server's damaged archive asks whether the install may be played",
      );
    },
  },
  {
    name: "offline with a complete install: Play enabled with the notice; otherwise Play stays disabled",
    async run({ open, shot }) {
      for (const [failure, playable, expected] of [
        ["Manifest fetch failed with status: 503 Service Unavailable", true, { state: "offline", status: "Ready to play", label: "100.0%", notice: { text: "Couldn't check for updates — you can play the installed version", warning: false }, buttons: [{ text: "Retry", enabled: true }, { text: "Play", enabled: true }] }],
        ["Failed to fetch manifest: Couldn't connect to server", true, { state: "offline", buttons: [{ text: "Retry", enabled: true }, { text: "Play", enabled: true }] }],
        ["Failed to fetch manifest: Couldn't connect to server", false, { state: "error", notice: { text: "No connection to the update server. Check your internet connection, then Retry.", warning: true }, buttons: [{ text: "Retry", enabled: true }, { text: "Play", enabled: false }] }],
        ["Attempt 4: Archive size mismatch: expected 10 bytes, got 9 bytes", true, { state: "error", buttons: [{ text: "Retry", enabled: true }, { text: "Play", enabled: false }] }],
        // A refused signature keeps its sentence and Details while the verified install is offered.
        ["Failed to verify manifest: the signature expired at 1700000000", true, { state: "offline", status: "Ready to play", notice: { text: UNSIGNED_SENTENCE, warning: true }, buttons: [{ text: "Retry", enabled: true }, { text: "Play", enabled: true }] }],
        ["Failed to verify manifest: the signature expired at 1700000000", false, { state: "error", notice: { text: UNSIGNED_SENTENCE, warning: true }, buttons: [{ text: "Retry", enabled: true }, { text: "Play", enabled: false }] }],
      ]) {
        const { page } = await open({ manual: ["start_download"], installedPlayable: playable });
        await until(() => standIn.heldCount(page, "start_download"), "start_download");
        await standIn.settle(page, "start_download", false, failure);
        await waitForPanel(page, expected, `${failure} with a ${playable ? "verified" : "changed"} install`);
        if (failure.startsWith("Failed to verify manifest") && playable) {
          await page.getByRole("button", { name: "Details" }).click();
          assertEqual(await page.getByTestId("failure-details").textContent(), failure, "the native text on demand");
          await shot(page, "offline-playable-unsigned-content");
        }
        if (expected.state === "offline" && expected.status) {
          if (!failure.startsWith("Failed to verify manifest")) await shot(page, "offline-playable");
          await page.getByRole("button", { name: "Play" }).click();
          await until(() => standIn.count(page, "start_game"), "the installed version starts");
        }
      }
    },
  },
  {
    name: "a double click on Play starts the game once: Launching…, Running (no action), Play again when it ends",
    async run({ open, shot }) {
      const { page } = await open({ clock: true, manual: ["start_game"], stores: { "settings.json": { closeOnLaunch: false } } });
      await standIn.emit(page, "download-progress", progress(0, 0, 0));
      await waitForPanel(page, { buttons: PLAY_ENABLED }, "ready");
      await page.getByRole("button", { name: "Play" }).dblclick();
      await waitForPanel(page, { buttons: [{ text: "Launching…", enabled: false }] }, "launching");
      await shot(page, "launching");
      await page.locator(".main-button").click({ force: true });
      assertEqual(await standIn.count(page, "start_game"), 1, "one start for a double click and a click while launching");
      await standIn.setLive(page, "clientRunning", true);
      await standIn.settle(page, "start_game", true, null);
      await waitForPanel(page, { buttons: [{ text: "Running", enabled: false }] }, "running");
      await shot(page, "running");
      const violations = await assertAccessible(page, "running");
      assertEqual(violations, [], "axe finds nothing while running");
      // Running is a state: clicks, Enter and Space on it start nothing.
      await page.locator(".main-button").click({ force: true });
      await page.locator(".main-button").focus();
      await page.keyboard.press("Enter");
      await page.keyboard.press("Space");
      assertEqual(await page.locator(".main-button").getAttribute("aria-disabled"), "true", "announced as unavailable");
      await page.clock.runFor(10000);
      await waitForPanel(page, { buttons: [{ text: "Running", enabled: false }] }, "still running");
      assertEqual(await standIn.count(page, "start_game"), 1, "no second client while one runs");
      assert((await standIn.count(page, "is_game_running")) <= 5, "the running check is gentle");
      await standIn.setLive(page, "clientRunning", false);
      await page.clock.runFor(3000);
      await waitForPanel(page, { buttons: PLAY_ENABLED }, "Play again after the game ended");
      await page.getByRole("button", { name: "Play" }).click();
      await until(() => standIn.heldCount(page, "start_game"), "started again after it ended");
    },
  },
  {
    name: "reopened while the game runs: Running from the start, no start; a refused start shows Running, not a failure",
    async run({ open, shot }) {
      const { page } = await open({ clientRunning: true, clock: true });
      await standIn.emit(page, "download-progress", progress(0, 0, 0));
      await waitForPanel(page, { state: "up-to-date", notice: null, buttons: [{ text: "Running", enabled: false }] }, "Running at once");
      await shot(page, "reopened-running");
      await page.locator(".main-button").click({ force: true });
      assertEqual(await standIn.count(page, "start_game"), 0, "nothing started");
      await standIn.setLive(page, "clientRunning", false);
      await page.clock.runFor(3000);
      await waitForPanel(page, { buttons: PLAY_ENABLED }, "Play once it has ended");

      // Another launcher started it meanwhile: the native refusal turns into Running.
      const raced = await open({ manual: ["start_game"], stores: { "settings.json": { closeOnLaunch: false } } });
      await standIn.emit(raced.page, "download-progress", progress(0, 0, 0));
      await raced.page.getByRole("button", { name: "Play" }).click();
      await until(() => standIn.heldCount(raced.page, "start_game"), "start asked for");
      await standIn.settle(raced.page, "start_game", false, "The game is already running from this installation; close it before starting it again");
      await waitForPanel(raced.page, { notice: null, buttons: [{ text: "Running", enabled: false }] }, "refused start shows Running");
    },
  },
  {
    name: "a verified install while the update check hangs: Play at once, started once the check is stopped; Cancel stops the check",
    async run({ open, shot }) {
      const READY_NOTICE = { text: "Your game is ready: play now, or wait while updates are checked", warning: false };
      const CANCEL_AND_PLAY = [{ text: "Cancel", enabled: true }, { text: "Play", enabled: true }];
      const { page } = await open({ manual: ["start_download"], stores: { "settings.json": { closeOnLaunch: false } } });
      await until(() => standIn.heldCount(page, "start_download"), "start_download");
      await waitForPanel(page, { state: "checking", notice: null, buttons: CANCEL_AND_PLAY_DISABLED }, "checking, nothing known yet");
      await standIn.emit(page, "install-verified", { files: 12 });
      await waitForPanel(page, { state: "checking", status: "Checking for updates…", notice: READY_NOTICE, buttons: CANCEL_AND_PLAY }, "Play offered while the check goes on");
      await shot(page, "checking-verified");
      await page.getByRole("button", { name: "Play" }).click();
      await until(() => standIn.count(page, "cancel_download"), "Play stops the check");
      assertEqual(await standIn.count(page, "start_game"), 0, "the game waits until the check has let the installation go");
      await standIn.settle(page, "start_download", false, "Download paused");
      await until(() => standIn.count(page, "start_game"), "the game started once the check ended");
      await waitForPanel(page, { state: "offline", buttons: [{ text: "Retry", enabled: true }, { text: "Running", enabled: false }] }, "running");
      assertEqual(await standIn.count(page, "check_installed_client"), 0, "the verified install needs no second check");

      // Cancel alone: the verified install is ready to play as it is.
      const cancelled = await open({ manual: ["start_download"] });
      await until(() => standIn.heldCount(cancelled.page, "start_download"), "start_download");
      await standIn.emit(cancelled.page, "install-verified", { files: 12 });
      await waitForPanel(cancelled.page, { buttons: CANCEL_AND_PLAY }, "verified");
      await cancelled.page.getByRole("button", { name: "Cancel" }).click();
      await until(() => standIn.count(cancelled.page, "cancel_download"), "Cancel stops the check");
      await standIn.settle(cancelled.page, "start_download", false, "Download paused");
      const ready = await waitForPanel(cancelled.page, { state: "offline", label: "100.0%", buttons: [{ text: "Retry", enabled: true }, { text: "Play", enabled: true }] }, "ready to play as installed");
      assertEqual(ready.status, "Ready to play", "ready to play");
      assertEqual(await standIn.count(cancelled.page, "start_game"), 0, "Cancel starts nothing");

      // Cancel while nothing verified is installed: the check waits, paused, for Resume.
      const first = await open({ manual: ["start_download"] });
      await until(() => standIn.heldCount(first.page, "start_download"), "start_download");
      await first.page.getByRole("button", { name: "Cancel" }).click();
      await until(() => standIn.count(first.page, "cancel_download"), "Cancel stops the first check");
      await standIn.settle(first.page, "start_download", false, "Download paused");
      await waitForPanel(first.page, { state: "paused", buttons: [{ text: "Resume", enabled: true }, { text: "Play", enabled: false }] }, "paused first check");
    },
  },
  {
    name: "pause and resume: Pause while downloading, Resume after; closing the window pauses first",
    async run({ open, shot }) {
      const { page } = await open({ manual: ["start_download"] });
      await until(() => standIn.heldCount(page, "start_download"), "start_download");
      await standIn.emit(page, "download-progress", progress(20 * MB, 100 * MB, 2 * MB));
      await waitForPanel(page, { state: "downloading", buttons: PAUSE_AND_PLAY_DISABLED }, "Pause offered while downloading");
      // A screen reader hears the step, not every figure of it.
      const announced = () => page.getByTestId("run-announcement").textContent();
      const firstAnnouncement = await announced();
      const firstStatus = (await panelView(page)).status;
      await standIn.emit(page, "download-progress", progress(21 * MB, 100 * MB, 2 * MB));
      await until(async () => (await panelView(page)).status !== firstStatus, "figures move");
      assertEqual(await announced(), firstAnnouncement, "the announcement stays while figures move");
      assertEqual(firstAnnouncement, "Downloading the game…", "the announcement names the step");
      await page.getByRole("button", { name: "Pause" }).click();
      await until(() => standIn.count(page, "cancel_download"), "cancel_download invoked");
      await standIn.emit(page, "download-complete", complete(false, 0, ["Download paused"]));
      await standIn.settle(page, "start_download", false, "Download paused");
      const paused = await waitForPanel(page, { state: "paused", status: "Download paused", label: "21.0%", notice: null, buttons: [{ text: "Resume", enabled: true }, { text: "Play", enabled: false }] }, "paused");
      assertEqual(paused.caption, null, "no speed while paused");
      assertEqual(paused.active, false, "a paused bar stands still (no glow)");
      assertEqual(await page.evaluate(() => document.activeElement.textContent.trim()), "Resume", "Pause hands the focus to Resume");
      await shot(page, "paused");
      await page.getByRole("button", { name: "Resume" }).click();
      // No flash back to nothing: the bar waits where the pause left it for the new run's first figures.
      await waitForPanel(page, { state: "checking", label: "21.0%", buttons: CANCEL_AND_PLAY_DISABLED }, "resumed: a new run");
      await until(() => standIn.heldCount(page, "start_download"), "second start_download");
      assertEqual(await standIn.count(page, "start_download"), 2, "Resume starts the download again");

      // Closing the window during a download is the same as Pause, then the window goes.
      await standIn.emit(page, "download-progress", progress(30 * MB, 100 * MB, 2 * MB));
      await page.getByRole("button", { name: "Close", exact: true }).click();
      await until(() => standIn.count(page, "cancel_download").then((n) => n === 2), "paused on close");
      assertEqual(await standIn.count(page, "window.close"), 0, "the window waits for the run to end");
      await standIn.settle(page, "start_download", false, "Download paused");
      await until(() => standIn.count(page, "window.close"), "window closed after the pause");
      const order = (await standIn.calls(page)).map((c) => c.name).filter((n) => n === "cancel_download" || n === "window.close");
      assertEqual(order.slice(-2), ["cancel_download", "window.close"], "pause before close");
    },
  },
  {
    name: "status words across a whole run, one bar from the first byte to the last HD map file, reset on Retry",
    async run({ open, shot }) {
      const { page } = await open({ manual: ["start_download"] });
      const steps = [
        [null, null, { status: "Checking files…", label: "0.0%" }],
        // The label counts the same bytes as the status line; the steps after the archive keep the bar full.
        ["download-progress", progress(312 * MB, 1020 * MB, 3 * MB), { status: "Downloading 312 MB of 1.02 GB", label: "30.6%" }],
        ["download-progress", progress(1020 * MB, 1020 * MB, 3 * MB), { status: "Downloading 1.02 GB of 1.02 GB", label: "100.0%" }],
        ["download-step", { step: "unpacking" }, { status: "Unpacking…", label: "100.0%", caption: null, buttons: PLAY_DISABLED }],
        ["download-step", { step: "verifying" }, { status: "Verifying…", label: "100.0%", caption: null }],
        ["download-progress", progress(5 * MB, 10 * MB, 1 * MB, "hdmap"), { status: "Updating HD map…", label: "100.0%" }],
        ["download-complete", complete(true, 42), { status: "Ready to play", label: "100.0%", buttons: PLAY_ENABLED }],
      ];
      for (const [event, payload, expected] of steps) {
        if (event) await standIn.emit(page, event, payload);
        await waitForPanel(page, expected, expected.status);
        if (event === "download-step" && payload.step === "unpacking") await shot(page, "unpacking");
      }
      const labels = [];
      // A failed Retry: the bar starts again from nothing, never from the last run's value.
      await standIn.settle(page, "start_download", true, null);
      await standIn.emit(page, "download-complete", complete(false, 0, ["Attempt 4: HTTP 503 Service Unavailable"]));
      labels.push((await waitForPanel(page, { state: "error" }, "failed")).label);
      await page.getByRole("button", { name: "Retry" }).click();
      labels.push((await waitForPanel(page, { state: "checking", status: "Checking files…" }, "Retry")).label);
      assertEqual(labels, ["100.0%", "0.0%"], "Retry resets the bar");
    },
  },
  {
    name: "settings: Repair asks with its size, refused while the game runs; folders through the reveal rule; minimise",
    async run({ open, shot }) {
      const { page } = await open({ repairSize: 1e9, clientRunning: true });
      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByRole("button", { name: "Repair" }).click();
      await page.getByText("Repair deletes and downloads the game files again (1.0 GB)").waitFor();
      await shot(page, "repair-confirm");
      await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
      await page.getByRole("button", { name: "Repair" }).click();
      await page.getByRole("button", { name: "Delete and download" }).click();
      await page.getByRole("alert").filter({ hasText: "The game is running. Close it before repairing." }).waitFor();
      await shot(page, "repair-refused");
      assertEqual(await standIn.count(page, "repair_client"), 0, "no repair while the game runs");

      await page.getByRole("button", { name: "Open game folder" }).click();
      await page.getByRole("button", { name: "Open logs folder" }).click();
      const reveals = await until(() => standIn.calls(page, "opener.reveal_item").then((c) => c.length === 2 && c), "two reveals");
      assertEqual(reveals.map((c) => c.args.path), ["/home/player/.local/share/Quorvin/orvik", "/home/player/.local/share/com.quorvin.launcher/logs"], "the game and log folders");
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "Minimize" }).click();
      await until(() => standIn.count(page, "window.minimize"), "minimised");

      const versioned = await open({ versions: { launcher: "2.0.1", installed: 41, available: 42 } });
      await versioned.page.getByRole("button", { name: "Settings" }).click();
      assertEqual(
        await versioned.page.getByTestId("versions").textContent(),
        "Launcher 2.0.1 · Game version 41 · version 42 on the server",
        "versions line",
      );
      await shot(versioned.page, "settings-versions");
      await versioned.context.close();

      const refused = await open({ revealFails: true });
      await refused.page.getByRole("button", { name: "Settings" }).click();
      await refused.page.getByRole("button", { name: "Open logs folder" }).click();
      const folderNotice = refused.page.getByRole("alert").filter({ hasText: "The folder couldn't be opened." });
      await folderNotice.waitFor();
      assert((await folderNotice.textContent()).includes("/com.quorvin.launcher/logs"), "the notice shows the folder's path");
      await folderNotice.getByRole("button", { name: "Copy" }).click();
      await folderNotice.getByRole("button", { name: "Copied" }).waitFor();
      await shot(refused.page, "settings-folder-failed");
    },
  },
  {
    name: "no jumps: the panel keeps its height when the caption, a notice or the details line appear",
    async run({ open }) {
      const { page } = await open({ manual: ["start_download"] });
      const height = () => page.locator(".download-panel").evaluate((panel) => panel.getBoundingClientRect().height);
      const heights = [await height()];
      await standIn.emit(page, "download-progress", progress(20 * MB, 100 * MB, 2 * MB));
      await waitForPanel(page, { state: "downloading" }, "caption shown");
      heights.push(await height());
      await until(() => standIn.heldCount(page, "start_download"), "start_download");
      await standIn.settle(page, "start_download", false, "Manifest fetch failed with status: 503 Service Unavailable");
      await waitForPanel(page, { state: "error" }, "notice shown");
      heights.push(await height());
      assertEqual(new Set(heights).size, 1, `panel heights ${JSON.stringify(heights)}`);
    },
  },
];
