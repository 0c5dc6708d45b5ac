// The page in headless Chromium against the native binary, side by side in one run:
//   one archive alone, the same four at once (four Workers), and optionally a large archive with
//   the peak memory of the tab (its renderer process, which holds the page and its Workers).
//   node web_bench.js SITE-DIR NATIVE-PAKMILL ARCHIVE [LARGE-ARCHIVE]
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const { spawnSync } = require("child_process");
const { serve, launchChromium, openPage, waitForArchives } = require("../web/tests/harness.js");

const [siteDir, nativeBin, archive, large] = process.argv.slice(2);
const work = fs.mkdtempSync(path.join(path.dirname(path.resolve(archive)), "web-bench-"));

// Clock ticks a second of /proc's CPU times (getconf CLK_TCK; 100 on Linux).
const kTicks = Number(spawnSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).stdout) || 100;

// The fields of /proc/PID/stat after the command name: [2] is the state, [11..14] utime, stime,
// cutime, cstime in clock ticks.
function statFields(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  return stat.slice(stat.lastIndexOf(")") + 2).split(" ");
}

// Wall and CPU seconds (user + system, from the finished children's times of this process).
function nativeRun(input) {
  const out = path.join(work, "native.pk3");
  const cpu = () => { const f = statFields("self"); return (Number(f[13]) + Number(f[14])) / kTicks; };
  const cpu0 = cpu();
  const start = process.hrtime.bigint();
  const r = spawnSync(nativeBin, ["--jobs=1", "--quiet", input, out], { stdio: "ignore" });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (r.status !== 0) throw new Error("the native run failed");
  fs.rmSync(out);
  return { seconds, cpu: cpu() - cpu0 };
}

// Chromium's renderer processes (the page's holds the page and its Workers; the others are
// the browser's own blank pages): the resident memory of the largest, in bytes, and the CPU
// seconds (user + system) of them all.
function renderers(rootPid) {
  let largest = 0;
  let cpu = 0;
  const children = new Map();
  for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(pid));
    } catch (e) {}
  }
  const stack = [rootPid];
  while (stack.length) {
    const pid = stack.pop();
    for (const c of children.get(pid) || []) stack.push(c);
    try {
      if (!fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--type=renderer")) continue;
      const rss = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
      if (rss) largest = Math.max(largest, Number(rss[1]) * 1024);
      const f = statFields(pid);
      cpu += (Number(f[11]) + Number(f[12])) / kTicks;
    } catch (e) {}
  }
  return { bytes: largest, cpu };
}

// Converts `files` at once on a fresh page; returns the seconds until the last is done, the
// renderers' CPU seconds meanwhile and their peak memory.
async function pageRun(browser, url, files) {
  const page = await openPage(browser, url);
  const pid = browser.process().pid;
  let peak = 0;
  const timer = setInterval(() => { peak = Math.max(peak, renderers(pid).bytes); }, 200);
  const input = await page.$("input[type=file]");
  const cpu0 = renderers(pid).cpu;
  const start = Date.now();
  await input.uploadFile(...files);
  await waitForArchives(page, files.map((f) => path.basename(f)), 3600 * 1000);
  const seconds = (Date.now() - start) / 1000;
  const cpu = renderers(pid).cpu - cpu0;
  clearInterval(timer);
  const errors = await page.$$eval("[data-error]", (es) => es.map((e) => e.textContent));
  const timing = await page.$$eval("[data-timing]", (es) => es.map((e) => e.dataset.timing));
  if (process.env.PAKMILL_BENCH_VERBOSE) console.log("  worker timings: " + timing.join(" "));
  if (errors.length) throw new Error("the page failed: " + errors.join("; "));
  await page.close();
  return { seconds, cpu, peak };
}

(async () => {
  const served = await serve(siteDir);
  const server = served.server;
  // PAKMILL_BENCH_MEMORY=1: results in memory instead of the private file storage.
  const url = served.url + (process.env.PAKMILL_BENCH_MEMORY === "1" ? "?memory" : "");
  const chromium = await launchChromium();
  const mib = (b) => (b / 1048576).toFixed(0) + " MiB";
  try {
    const size = (fs.statSync(archive).size / 1e6).toFixed(0);
    const native = nativeRun(archive);
    const one = await pageRun(chromium.browser, url, [archive]);
    console.log(`one ${size} MB archive: native --jobs=1 ${native.seconds.toFixed(2)} s (CPU ${native.cpu.toFixed(2)} s), ` +
                `page ${one.seconds.toFixed(2)} s (CPU ${one.cpu.toFixed(2)} s; ${(one.seconds / native.seconds).toFixed(2)}x ` +
                `native's wall, ${(one.cpu / native.cpu).toFixed(2)}x its CPU), tab ${mib(one.peak)}`);
    const copies = [];
    for (let i = 1; i <= 4; i++) {
      const copy = path.join(work, `copy${i}-${path.basename(archive)}`);
      fs.copyFileSync(archive, copy);
      copies.push(copy);
    }
    const four = await pageRun(chromium.browser, url, copies);
    console.log(`four at once on ${Math.min(os.cpus().length, 4)}+ Workers: ${four.seconds.toFixed(2)} s ` +
                `(CPU ${four.cpu.toFixed(2)} s; ${(four.seconds / one.seconds).toFixed(2)}x one alone), tab ${mib(four.peak)}`);
    for (const c of copies) fs.rmSync(c);
    if (large) {
      const lsize = (fs.statSync(large).size / 1e6).toFixed(0);
      const lnative = nativeRun(large);
      const big = await pageRun(chromium.browser, url, [large]);
      console.log(`one ${lsize} MB archive: native --jobs=1 ${lnative.seconds.toFixed(2)} s (CPU ${lnative.cpu.toFixed(2)} s), ` +
                  `page ${big.seconds.toFixed(2)} s (CPU ${big.cpu.toFixed(2)} s; ${(big.seconds / lnative.seconds).toFixed(2)}x), ` +
                  `peak tab memory ${mib(big.peak)}`);
    }
  } finally {
    await chromium.close();
    server.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
})().catch((e) => {
  console.log(e.stack || String(e));
  process.exit(1);
});
