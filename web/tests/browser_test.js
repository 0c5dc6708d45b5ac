// The page in Debian's headless Chromium, served from 127.0.0.1: archives chosen with the
// options --apng and --tga, against the Linux build's outputs.
//   node browser_test.js SITE-DIR NATIVE-PAKMILL WORK-DIR ARTIFACT-DIR INPUT...
// Checks: each download's SHA-256 is the native archive's, every finished bar is at its maximum,
// the table has a row per entry, a thumbnail decoded, the damaged archive shows the native
// message while the others finish, and nothing was requested after the page had loaded.
"use strict";
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const crypto = require("crypto");
const { spawnSync } = require("child_process");
const puppeteer = require("puppeteer-core");

const [siteDir, nativeBin, workDir, artifactDir, ...inputs] = process.argv.slice(2);
const options = ["--apng", "--tga"];
const chromium = process.env.PAKMILL_CHROMIUM || "/usr/bin/chromium";

const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css",
                ".wasm": "application/wasm", ".png": "image/png" };
const served = [];
function serve() {
  const server = http.createServer((req, res) => {
    served.push({ url: req.url, at: Date.now() });
    const rel = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/^\/+/, "") || "index.html";
    const file = path.join(siteDir, path.normalize(rel));
    if (!file.startsWith(path.resolve(siteDir)) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": types[path.extname(file)] || "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

function native(input) {
  const name = /\.(wad|kvwad)$/i.test(input) ? path.basename(input) : path.basename(input) + ".wad";
  const dir = fs.mkdtempSync(path.join(workDir, "ref-"));
  fs.copyFileSync(input, path.join(dir, name));
  const r = spawnSync(nativeBin, ["--jobs=1", ...options, name], { cwd: dir });
  const out = path.join(dir, name.replace(/\.(wad|kvwad)$/i, "") + ".pk3");
  const archive = fs.existsSync(out) ? fs.readFileSync(out) : null;
  return {
    status: r.status,
    stderr: decodeLines(r.stderr),
    sha256: archive && crypto.createHash("sha256").update(archive).digest("hex"),
    entries: archive && archive.readUInt16LE(archive.length - 22 + 10),
  };
}

// As the page reads standard error: UTF-8 lines, and Windows-1251 where a line is not UTF-8.
function decodeLines(bytes) {
  const utf8 = new TextDecoder("utf-8", { fatal: true });
  const cp1251 = new TextDecoder("windows-1251");
  const lines = [];
  let start = 0;
  for (let i = 0; i <= bytes.length; i++) {
    if (i < bytes.length && bytes[i] !== 10) continue;
    try {
      lines.push(utf8.decode(bytes.subarray(start, i)));
    } catch (e) {
      lines.push(cp1251.decode(bytes.subarray(start, i)));
    }
    start = i + 1;
  }
  return lines.join("\n");
}

let failures = 0;
function check(ok, what) {
  console.log((ok ? "ok   " : "FAIL ") + what);
  if (!ok) failures++;
}

(async () => {
  fs.mkdirSync(artifactDir, { recursive: true });
  const server = await serve();
  const url = `http://127.0.0.1:${server.address().port}/`;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "pakmill-chromium-"));
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: chromium, headless: true, args, userDataDir: profile });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1100, height: 900 });
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    const requests = [];
    let loaded = false;
    page.on("request", (r) => {
      if (loaded && !/^(blob|data):/.test(r.url())) requests.push(r.url());
    });
    await page.goto(url, { waitUntil: "load" });
    await page.waitForSelector("html[data-ready='1']", { timeout: 60000 });
    loaded = true;
    const loadedAt = Date.now();

    for (const o of options) await page.click(`input[type=checkbox][name='${o.slice(2)}']`);
    const input = await page.$("input[type=file]");
    check(await input.evaluate((e) => e.multiple), "the file input takes many files");
    await input.uploadFile(...inputs.map((i) => path.resolve(workDir, i)));
    const names = inputs.map((i) => path.basename(i));
    await page.waitForFunction((names) => names.every((n) => {
      const v = document.querySelector(`[data-archive="${CSS.escape(n)}"]`);
      return v && (v.querySelector("a[download]") || v.querySelector("[data-error]"));
    }), { timeout: 120000 }, names);

    let thumbnails = 0;
    for (const input of inputs) {
      const name = path.basename(input);
      const want = native(path.resolve(workDir, input));
      const got = await page.evaluate(async (name) => {
        const v = document.querySelector(`[data-archive="${CSS.escape(name)}"]`);
        const a = v.querySelector("a[download]");
        const err = v.querySelector("[data-error]");
        const bar = v.querySelector("progress");
        let sha256 = null;
        if (a) {
          const data = await (await fetch(a.href)).arrayBuffer();
          sha256 = [...new Uint8Array(await crypto.subtle.digest("SHA-256", data))]
            .map((b) => b.toString(16).padStart(2, "0")).join("");
        }
        // Lazy thumbnails load once shown.
        for (const img of v.querySelectorAll("img")) img.loading = "eager";
        await Promise.all([...v.querySelectorAll("img")].map((img) => img.decode().catch(() => {})));
        return {
          sha256, download: a && a.download, href: a && a.href,
          error: err && err.textContent, rows: v.querySelectorAll("tbody tr").length,
          value: bar.value, max: bar.max,
          decoded: [...v.querySelectorAll("img")].filter((img) => img.naturalWidth > 0).length,
        };
      }, name);
      if (want.status === 0) {
        check(got.sha256 === want.sha256, `${name}: the download's SHA-256 is the native archive's`);
        check(/^blob:/.test(got.href) && got.download === name.replace(/\.(wad|kvwad)$/i, "") + ".pk3",
              `${name}: a Blob download named ${got.download}`);
        check(got.value === got.max && got.max === want.entries, `${name}: progress ${got.value}/${got.max} of ${want.entries}`);
        check(got.rows === want.entries, `${name}: ${got.rows} table rows for ${want.entries} entries`);
        check(got.error === null, `${name}: no error shown`);
        thumbnails += got.decoded;
      } else {
        check(got.error !== null && got.error === want.stderr.trim(),
              `${name}: shows the command line's message: ${JSON.stringify(got.error)} (native ${JSON.stringify(want.stderr.trim())})`);
        check(got.sha256 === null, `${name}: no download`);
      }
    }
    check(thumbnails > 0, `${thumbnails} thumbnails decoded (naturalWidth > 0)`);
    // A thumbnail enlarges when clicked.
    const thumb = await page.$("[data-archive] .thumbs button");
    if (thumb) {
      await thumb.click();
      const open = await page.$eval("#viewer", (d) => d.open && document.querySelector("#viewer-img").src.startsWith("blob:"));
      check(open, "a clicked thumbnail opens enlarged");
      await page.click("#viewer button");
    }
    await page.screenshot({ path: path.join(artifactDir, "page.png"), fullPage: true });
    const late = served.filter((s) => s.at >= loadedAt).map((s) => s.url);
    check(requests.length === 0 && late.length === 0,
          `no request after the page loaded (${[...requests, ...late].join(", ") || "none"})`);
    check(pageErrors.length === 0, `no script errors (${pageErrors.join("; ") || "none"})`);
  } finally {
    await browser.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  if (failures) {
    console.log(`${failures} check(s) failed`);
    process.exit(1);
  }
})().catch((e) => {
  console.log(e.stack || String(e));
  process.exit(1);
});
