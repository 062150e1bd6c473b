// Opens the built page in headless chromium with the stand-in shell, and the checks the scenarios use.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const STAND_IN = readFileSync(join(here, "native_stand_in.js"), "utf8");
const GLUE = readFileSync(join(here, "..", "shell", "bridge_glue.js"), "utf8");

export const CONFIG = {
  WEBSITE_URL: "https://www.quorvin.example",
  WIKI_URL: "https://wiki.quorvin.example",
  REGISTER_URL: "https://www.quorvin.example/account/create",
  DISCORD_INVITE: "https://discord.quorvin.example/invite/quorvin",
  CLIENTS: { "64-bit DirectX": "orvik_dx_x64.exe", "64-bit OpenGL": "orvik_gl_x64.exe" },
};

/** Opens a fresh page; scenario = { news, engine, stores, update, manual, config, bridge: false, clock: true, locale }. */
export async function openPage(browser, baseUrl, scenario = {}) {
  const context = await browser.newContext({ viewport: { width: 960, height: 680 }, locale: scenario.locale ?? "en-US" });
  const page = await context.newPage();
  const logs = [];
  page.on("console", (message) => logs.push(`${message.type()}: ${message.text()}`));
  page.on("pageerror", (error) => logs.push(`pageerror: ${error.message}`));
  const full = {
    engine: 2,
    ...scenario,
    config: { ...CONFIG, API_URL: `${baseUrl}/api/${scenario.news ?? "all"}`, ...scenario.config },
  };
  if (scenario.clock) await page.clock.install();
  if (scenario.bridge !== false) {
    await page.addInitScript(`window.__SCENARIO__ = ${JSON.stringify(full)};\n${STAND_IN}\n${GLUE}`);
  }
  await page.goto(`${baseUrl}/`);
  return { page, context, logs };
}

const DEADLINE_MS = 5000;

/** Polls until check() returns a truthy value; fails with the description and the last value seen. */
export async function until(check, description) {
  const start = Date.now();
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error.message;
    }
    if (Date.now() - start > DEADLINE_MS) throw new Error(`timed out waiting for: ${description} (last: ${JSON.stringify(last)})`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

export function assertEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

export const standIn = {
  calls: (page, name) => page.evaluate((n) => window.__standIn.calls.filter((c) => !n || c.name === n), name),
  count: (page, name) => page.evaluate((n) => window.__standIn.count(n), name),
  emit: (page, event, payload) => page.evaluate(([e, p]) => window.__standIn.emit(e, p), [event, payload ?? null]),
  settle: (page, name, ok, value) => page.evaluate(([n, o, v]) => window.__standIn.settle(n, o, v), [name, ok, value ?? null]),
  heldCount: (page, name) => page.evaluate((n) => window.__standIn.heldCount(n), name),
  stores: (page) => page.evaluate(() => window.__standIn.stores()),
  setStoreValue: (page, store, key, value) =>
    page.evaluate(([s, k, v]) => window.__standIn.setStoreValue(s, k, v), [store, key, value]),
};

/** What a player sees of the download panel. */
export async function panelView(page) {
  return page.evaluate(() => {
    const panel = document.querySelector(".download-panel");
    const buttons = Array.from(panel.querySelectorAll(".button-row button")).map((b) => ({
      text: b.textContent.trim(),
      enabled: !b.disabled,
    }));
    const notice = panel.querySelector(".notice");
    return {
      state: panel.dataset.state,
      label: panel.querySelector(".meter-label").textContent,
      caption: panel.querySelector(".meter-caption")?.textContent ?? null,
      active: panel.querySelector(".meter-frame").dataset.active === "true",
      notice: notice ? { text: notice.textContent.trim(), warning: notice.classList.contains("warning") } : null,
      buttons,
    };
  });
}

export async function waitForPanel(page, expected, description) {
  let view = null;
  try {
    return await until(async () => {
      view = await panelView(page);
      return Object.entries(expected).every(([key, value]) => JSON.stringify(view[key]) === JSON.stringify(value)) && view;
    }, description);
  } catch {
    throw new Error(`${description}: expected ${JSON.stringify(expected)}, panel shows ${JSON.stringify(view)}`);
  }
}
