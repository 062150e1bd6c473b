// Opens the built page in headless chromium with the stand-in shell, and the checks the scenarios use.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const here = dirname(fileURLToPath(import.meta.url));
const STAND_IN = readFileSync(join(here, "native_stand_in.js"), "utf8");
const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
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
  // The launcher mounts once the player's language is read; events sent before the panel listens would be lost.
  // The panel asks whether the game runs in the same round of effects in which it starts listening.
  if (scenario.bridge !== false) {
    await until(async () => (await standIn.count(page, "is_game_running")) > 0, "the panel listens");
  }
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
  setLive: (page, key, value) => page.evaluate(([k, v]) => window.__standIn.setLive(k, v), [key, value]),
  setStoreValue: (page, store, key, value) =>
    page.evaluate(([s, k, v]) => window.__standIn.setStoreValue(s, k, v), [store, key, value]),
};

/** What a player sees of the download panel. */
export async function panelView(page) {
  return page.evaluate(() => {
    const panel = document.querySelector(".download-panel");
    const buttons = Array.from(panel.querySelectorAll(".button-row button")).map((b) => ({
      text: b.textContent.trim(),
      // A control marked aria-disabled is as unavailable to the player as a disabled one.
      enabled: !b.disabled && b.getAttribute("aria-disabled") !== "true",
    }));
    const notice = panel.querySelector(".notice");
    return {
      state: panel.dataset.state,
      label: panel.querySelector(".meter-label").textContent,
      caption: panel.querySelector(".meter-caption")?.textContent ?? null,
      active: panel.querySelector(".meter-frame").dataset.active === "true",
      notice: notice ? { text: notice.querySelector(".notice-text").textContent.trim(), warning: notice.classList.contains("warning") } : null,
      status: panel.querySelector(".run-status").textContent,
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

const BLOCKING_IMPACTS = new Set(["serious", "critical"]);

/** Runs axe-core on the page as it stands; fails on any serious or critical violation, naming rule and elements. */
export async function assertAccessible(page, state) {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: AXE });
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(" ")) }));
  });
  const blocking = violations.filter((v) => BLOCKING_IMPACTS.has(v.impact));
  if (blocking.length > 0) {
    const list = blocking.map((v) => `${v.id} (${v.impact}) at ${v.nodes.join(", ")}`).join("; ");
    throw new Error(`accessibility, ${state}: ${list}`);
  }
  return violations;
}

export const MIN_TEXT_CONTRAST = 4.5;

/**
 * Measures the contrast of every visible text against the pixels actually behind it: the page is photographed with
 * all text made transparent, and each text box's colour (with its opacity) is compared with every pixel of that box
 * in the photograph. axe-core cannot judge text over gradients and pictures; this can. Disabled controls are exempt.
 * Fails with the worst offenders; returns the lowest ratio seen.
 */
export async function assertTextContrast(page, state) {
  const boxes = await page.evaluate(() => {
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const element = node.parentElement;
      if (!node.textContent.trim() || !element || element.closest(":disabled, [aria-hidden='true']")) continue;
      const style = getComputedStyle(element);
      if (style.visibility !== "visible") continue;
      let opacity = 1;
      for (let up = element; up; up = up.parentElement) opacity *= Number(getComputedStyle(up).opacity);
      const range = document.createRange();
      range.selectNodeContents(node);
      // Only the part of a text its scrolling or clipping boxes let through is visible.
      const clips = [];
      for (let up = element.parentElement; up; up = up.parentElement) {
        const upStyle = getComputedStyle(up);
        if (upStyle.overflowX !== "visible" || upStyle.overflowY !== "visible") clips.push(up.getBoundingClientRect());
      }
      for (const rect of range.getClientRects()) {
        let [left, top, right, bottom] = [rect.left, rect.top, rect.right, rect.bottom];
        for (const clip of clips) {
          [left, top, right, bottom] = [Math.max(left, clip.left), Math.max(top, clip.top), Math.min(right, clip.right), Math.min(bottom, clip.bottom)];
        }
        if (right - left < 1 || bottom - top < 1) continue;
        // A text under another layer (a dialog over the panel) is not seen either.
        const onTop = document.elementFromPoint((left + right) / 2, (top + bottom) / 2);
        if (onTop && !element.contains(onTop) && !onTop.contains(element)) continue;
        found.push({ text: node.textContent.trim().slice(0, 40), colour: style.color, opacity, x: left, y: top, w: right - left, h: bottom - top });
      }
    }
    return found;
  });
  const hide = await page.addStyleTag({ content: "* { color: transparent !important; text-shadow: none !important; }" });
  const photo = await page.screenshot({ animations: "disabled" });
  await hide.evaluate((node) => node.remove());
  const results = await page.evaluate(
    async ({ png, boxes }) => {
      const image = new Image();
      image.src = `data:image/png;base64,${png}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext("2d", { willReadFrequently: true });
      context.drawImage(image, 0, 0);
      const scale = image.width / window.innerWidth;
      const channel = (c) => {
        const s = c / 255;
        return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
      return boxes.map((box) => {
        const [r, g, b, a = 1] = box.colour.match(/[\d.]+/g).map(Number);
        const alpha = a * box.opacity;
        const x = Math.max(0, Math.floor(box.x * scale));
        const y = Math.max(0, Math.floor(box.y * scale));
        const w = Math.min(canvas.width - x, Math.ceil(box.w * scale));
        const h = Math.min(canvas.height - y, Math.ceil(box.h * scale));
        if (w <= 0 || h <= 0) return { text: box.text, ratio: Infinity };
        const pixels = context.getImageData(x, y, w, h).data;
        let worst = Infinity;
        for (let i = 0; i < pixels.length; i += 4) {
          const behind = [pixels[i], pixels[i + 1], pixels[i + 2]];
          const seen = [r, g, b].map((c, k) => c * alpha + behind[k] * (1 - alpha));
          const [hi, lo] = [luminance(seen), luminance(behind)].sort((p, q) => q - p);
          worst = Math.min(worst, (hi + 0.05) / (lo + 0.05));
        }
        return { text: box.text, ratio: worst };
      });
    },
    { png: photo.toString("base64"), boxes },
  );
  const failing = results.filter((r) => r.ratio < MIN_TEXT_CONTRAST).sort((p, q) => p.ratio - q.ratio);
  if (failing.length > 0) {
    const list = failing.slice(0, 6).map((f) => `"${f.text}" ${f.ratio.toFixed(2)}:1`).join(", ");
    throw new Error(`text contrast below ${MIN_TEXT_CONTRAST}:1, ${state}: ${list}`);
  }
  return Math.min(...results.map((r) => r.ratio));
}
