// What the page's browser tests and benchmarks share: a static server on 127.0.0.1 that notes
// every request, and Debian's Chromium, headless, in a fresh profile (never a downloaded browser).
"use strict";
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const puppeteer = require("puppeteer-core");

const kTypes = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css",
                 ".wasm": "application/wasm", ".png": "image/png" };

// Resolves to { server, url, served } where `served` lists { url, at } of every request.
function serve(siteDir) {
  const root = path.resolve(siteDir);
  const served = [];
  const server = http.createServer((req, res) => {
    served.push({ url: req.url, at: Date.now() });
    const rel = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/^\/+/, "") || "index.html";
    const file = path.join(root, path.normalize(rel));
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": kTypes[path.extname(file)] || "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, served, url: `http://127.0.0.1:${server.address().port}/` })));
}

// Resolves to { browser, close() }.
async function launchChromium() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "pakmill-chromium-"));
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`];
  // Chromium's sandbox refuses to run as root.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: process.env.PAKMILL_CHROMIUM || "/usr/bin/chromium",
                                           headless: true, args, userDataDir: profile });
  return {
    browser,
    async close() {
      await browser.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page and waits until it is ready to take archives.
async function openPage(browser, url) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 900 });
  await page.goto(url, { waitUntil: "load" });
  await page.waitForSelector("html[data-ready='1']", { timeout: 60000 });
  return page;
}

// Waits until every named archive has its download or its error.
function waitForArchives(page, names, timeout) {
  return page.waitForFunction((names) => names.every((n) => {
    const v = document.querySelector(`[data-archive="${CSS.escape(n)}"]`);
    return v && (v.querySelector("a[download]") || v.querySelector("[data-error]"));
  }), { timeout, polling: 100 }, names);
}

module.exports = { serve, launchChromium, openPage, waitForArchives };
