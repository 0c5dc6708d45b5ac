// The page in Debian's headless Chromium, served from 127.0.0.1: archives chosen with the
// options --apng and --tga, against the Linux build's outputs.
//   node browser_test.js SITE-DIR NATIVE-PAKMILL WORK-DIR ARTIFACT-DIR INPUT...
// Checks: each download's SHA-256 is the native archive's, every finished bar is at its maximum,
// the table has a row per entry, a thumbnail decoded, the damaged archive shows the native
// message while the others finish, and nothing was requested after the page had loaded.
"use strict";
const fs = require("fs");
const path = require("path");
const crypto = require("crypto");
const { spawnSync } = require("child_process");
const { serve, launchChromium, waitForArchives } = require("./harness.js");

const [siteDir, nativeBin, workDir, artifactDir, ...inputs] = process.argv.slice(2);
const options = ["--apng", "--tga"];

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
  const { server, served, url } = await serve(siteDir);
  const chromium = await launchChromium();
  try {
    const pageErrors = [];
    const requests = [];
    let loaded = false;
    const page = await chromium.browser.newPage();
    page.on("pageerror", (e) => pageErrors.push(String(e)));
    page.on("request", (r) => {
      if (loaded && !/^(blob|data):/.test(r.url())) requests.push(r.url());
    });
    await page.setViewport({ width: 1100, height: 900 });
    await page.goto(url, { waitUntil: "load" });
    await page.waitForSelector("html[data-ready='1']", { timeout: 60000 });
    loaded = true;
    const loadedAt = Date.now();

    for (const o of options) await page.click(`input[type=checkbox][name='${o.slice(2)}']`);
    const input = await page.$("input[type=file]");
    check(await input.evaluate((e) => e.multiple), "the file input takes many files");
    await input.uploadFile(...inputs.map((i) => path.resolve(workDir, i)));
    const names = inputs.map((i) => path.basename(i));
    await waitForArchives(page, names, 120000);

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
    check(await page.$eval("#storage-note", (e) => /private file storage/.test(e.textContent)),
          "the results went to the private file storage");
    await page.screenshot({ path: path.join(artifactDir, "page.png"), fullPage: true });
    const late = served.filter((s) => s.at >= loadedAt).map((s) => s.url);
    check(requests.length === 0 && late.length === 0,
          `no request after the page loaded (${[...requests, ...late].join(", ") || "none"})`);
    check(pageErrors.length === 0, `no script errors (${pageErrors.join("; ") || "none"})`);

    // Without the private storage (as "?memory" pretends) the results are made in memory, the
    // same bytes, and the page says what it can take.
    const fallback = await chromium.browser.newPage();
    await fallback.goto(url + "?memory", { waitUntil: "load" });
    await fallback.waitForSelector("html[data-ready='1']", { timeout: 60000 });
    const first = inputs[0];
    await (await fallback.$("input[type=file]")).uploadFile(path.resolve(workDir, first));
    await waitForArchives(fallback, [path.basename(first)], 120000);
    const memorySha = await fallback.evaluate(async () => {
      const data = await (await fetch(document.querySelector("a[download]").href)).arrayBuffer();
      return [...new Uint8Array(await crypto.subtle.digest("SHA-256", data))].map((b) => b.toString(16).padStart(2, "0")).join("");
    });
    check(memorySha === native(path.resolve(workDir, first)).sha256, `${first} in memory: the same SHA-256`);
    check(await fallback.$eval("#storage-note", (e) => /held in memory/.test(e.textContent)),
          "without the storage the page says results are held in memory");
  } finally {
    await chromium.close();
    server.close();
  }
  if (failures) {
    console.log(`${failures} check(s) failed`);
    process.exit(1);
  }
})().catch((e) => {
  console.log(e.stack || String(e));
  process.exit(1);
});
