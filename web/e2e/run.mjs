// Browser tests: builds the page if needed, serves it on 127.0.0.1 and drives headless chromium through every scenario.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import { chromium } from "playwright-core";
import { assertAccessible, assertTextContrast, openPage } from "./harness.mjs";
import { scenarios } from "./scenarios.mjs";
import { startServer } from "./static_server.mjs";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const dist = join(web, "dist");
const results = join(web, "test-results");
const CHROMIUM = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";

function newestMtime(path) {
  const stat = statSync(path);
  if (!stat.isDirectory()) return stat.mtimeMs;
  return Math.max(0, ...readdirSync(path).map((name) => newestMtime(join(path, name))));
}

function buildIfNeeded() {
  const sources = Math.max(...["src", "index.html", "vite.config.ts", "package-lock.json"].map((p) => newestMtime(join(web, p))));
  let built = 0;
  try {
    built = statSync(join(dist, "index.html")).mtimeMs;
  } catch {
    // No build yet.
  }
  if (built < sources) {
    console.log("building the page...");
    execFileSync("npm", ["run", "build"], { cwd: web, stdio: "inherit" });
  }
}

function bundleSizes() {
  const assets = join(dist, "assets");
  return readdirSync(assets).map((name) => {
    const body = readFileSync(join(assets, name));
    return { name: `assets/${name}`, raw: body.length, gzip: gzipSync(body, { level: 9 }).length };
  });
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};

async function main() {
  buildIfNeeded();
  rmSync(results, { recursive: true, force: true });
  mkdirSync(results, { recursive: true });
  // playwright-core itself starts chromium with a fresh temporary --user-data-dir and removes it afterwards.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-quic",
    ],
  });
  const server = await startServer(dist).catch(async (error) => {
    await browser.close();
    throw error;
  });
  const metrics = { firstStartDownloadMs: [] };
  const outcomes = [];
  const filter = process.argv[2];
  try {
    for (const scenario of scenarios.filter((s) => !filter || s.name.includes(filter))) {
      const contexts = [];
      const logs = [];
      const open = async (options) => {
        const opened = await openPage(browser, server.url, options);
        contexts.push(opened.context);
        logs.push(opened.logs);
        return opened;
      };
      // Every photographed state is also checked with axe-core and for the contrast of its texts.
      const shot = async (page, name) => {
        await assertAccessible(page, name);
        await assertTextContrast(page, name);
        await page.screenshot({ path: join(results, `${name}.png`), animations: "disabled" });
      };
      const started = Date.now();
      try {
        await scenario.run({ open, shot, metrics });
        outcomes.push({ name: scenario.name, ok: true, ms: Date.now() - started });
        console.log(`PASS  ${scenario.name}`);
      } catch (error) {
        outcomes.push({ name: scenario.name, ok: false, error: error.message });
        console.log(`FAIL  ${scenario.name}\n      ${error.message}`);
        for (const line of logs.flat().slice(-15)) console.log(`      | ${line}`);
      } finally {
        for (const context of contexts) await context.close().catch(() => {});
      }
    }
    // Time to the first "start_download" over a few plain page loads.
    for (let i = 0; i < 5; i++) {
      const { page, context } = await openPage(browser, server.url, {});
      const at = await page.waitForFunction(() => window.__standIn.calls.find((c) => c.name === "start_download")?.at);
      metrics.firstStartDownloadMs.push(await at.jsonValue());
      await context.close();
    }
  } finally {
    await browser.close();
    await server.close();
  }

  const failed = outcomes.filter((o) => !o.ok);
  const assets = bundleSizes();
  const firstStartDownloadMs = median(metrics.firstStartDownloadMs);
  writeFileSync(join(results, "summary.json"), JSON.stringify({ outcomes, assets, firstStartDownloadMs, loads: metrics.firstStartDownloadMs }, null, 2));
  console.log("\nbundle:");
  for (const asset of assets) console.log(`  ${asset.name.padEnd(34)} ${String(asset.raw).padStart(8)} B raw  ${String(asset.gzip).padStart(8)} B gzip`);
  console.log(`page load -> first "start_download": median ${firstStartDownloadMs.toFixed(1)} ms over ${metrics.firstStartDownloadMs.length} loads`);
  console.log(`screenshots: ${results}`);
  console.log(`\n${outcomes.length - failed.length} passed, ${failed.length} failed of ${outcomes.length} scenarios`);
  for (const failure of failed) console.log(`  FAILED: ${failure.name}: ${failure.error}`);
  process.exitCode = failed.length > 0 || outcomes.length === 0 ? 1 : 0;
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
