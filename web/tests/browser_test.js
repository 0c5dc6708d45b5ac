// The page in Debian's headless Chromium, served from 127.0.0.1: archives chosen with the
// options --apng and --tga, against the Linux build's outputs.
//   node browser_test.js SITE-DIR NATIVE-PAKMILL WORK-DIR ARTIFACT-DIR SPILL-ARCHIVE INPUT...
// Checks: each download's SHA-256 is the native archive's, every finished bar is at its maximum,
// the table has a row per entry, a thumbnail decoded, the damaged archive shows the native
// message while the others finish, and nothing was requested after the page had loaded. Then:
// a second page of the same origin leaves the first page's results (its downloads still read)
// and clears a closed page's leftovers; the mode and --utf8-names are remembered and make the
// native bytes (--best); SPILL-ARCHIVE, which keeps more spill files open than a conversion
// opens storage files for, converts to the native bytes and says so, and the next archive gets
// enough; without the private storage the page gives its limit from the memory the browser
// reports.
"use strict";
const fs = require("fs");
const path = require("path");
const crypto = require("crypto");
const { spawnSync } = require("child_process");
const { check, runChecks } = require("./checks.js");
const { serve, launchChromium, openPage, waitForArchives } = require("./harness.js");

const [siteDir, nativeBin, workDir, artifactDir, spillArchive, ...inputs] = process.argv.slice(2);
const options = ["--apng", "--tga"];

function native(input, opts = options) {
  const name = /\.(wad|kvwad)$/i.test(input) ? path.basename(input) : path.basename(input) + ".wad";
  const dir = fs.mkdtempSync(path.join(workDir, "ref-"));
  fs.copyFileSync(input, path.join(dir, name));
  const r = spawnSync(nativeBin, ["--jobs=1", ...opts, name], { cwd: dir });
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

// The SHA-256 of an archive's download on the page, read through its link (null without one).
function downloadSha(page, name) {
  return page.evaluate(async (name) => {
    const a = document.querySelector(`[data-archive="${CSS.escape(name)}"] a[download]`);
    if (!a) return null;
    const data = await (await fetch(a.href)).arrayBuffer();
    return [...new Uint8Array(await crypto.subtle.digest("SHA-256", data))].map((b) => b.toString(16).padStart(2, "0")).join("");
  }, name);
}

// Sets the mode and the checkboxes as given (every checkbox not named is cleared).
async function setOptions(page, mode, boxes) {
  await page.click(`input[type=radio][name='mode'][value='${mode}']`);
  for (const box of await page.$$("input[type=checkbox]")) {
    const name = await box.evaluate((e) => e.name);
    if ((await box.evaluate((e) => e.checked)) !== boxes.includes(name)) await box.click();
  }
}

// The page's chosen options as the command line's arguments would say them.
function flagsOf(mode, boxes) {
  return [...(mode === "default" ? [] : ["--" + mode]), ...boxes.map((b) => (b === "utf8names" ? "--utf8-names" : "--" + b))];
}

// The folders at the top of the origin's private storage.
function storageFolders(page) {
  return page.evaluate(async () => {
    const names = [];
    for await (const [name] of (await navigator.storage.getDirectory()).entries()) names.push(name);
    return names.sort();
  });
}

async function convertOn(page, file) {
  await (await page.$("input[type=file]")).uploadFile(file);
  await waitForArchives(page, [path.basename(file)], 180000);
}

runChecks(async () => {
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

    // A second page of the same origin: the first page's results stay, and so do its
    // downloads; a folder no open page holds (a closed page's) is removed.
    const firstFolders = await storageFolders(page);
    check(firstFolders.length === 1 && firstFolders[0].startsWith("pakmill-page-"),
          `the first page keeps its results in a folder of its own (${firstFolders.join(", ")})`);
    await page.evaluate(async () => {
      const root = await navigator.storage.getDirectory();
      const stale = await root.getDirectoryHandle("pakmill-page-closed", { create: true });
      await stale.getFileHandle("f0", { create: true });
    });
    const second = await openPage(chromium.browser, url);
    second.on("pageerror", (e) => pageErrors.push(String(e)));
    const left = await storageFolders(page);
    check(left.includes(firstFolders[0]) && !left.includes("pakmill-page-closed"),
          `after a second page loads: the first page's folder stays, the closed page's is gone (${left.join(", ")})`);
    for (const input of inputs) {
      const want = native(path.resolve(workDir, input));
      if (want.status !== 0) continue;
      check(await downloadSha(page, path.basename(input)) === want.sha256,
            `${path.basename(input)}: the first page's download still reads, the native SHA-256`);
    }

    // The checkboxes were remembered from the first page; the mode and --utf8-names are too.
    check(await second.$eval("input[name='apng']", (e) => e.checked) &&
          await second.$eval("input[name='mode'][value='default']", (e) => e.checked),
          "the second page has the first page's options and the default mode");
    const modeBoxes = ["apng", "tga", "utf8names"];
    await setOptions(second, "best", modeBoxes);
    const sample = path.resolve(workDir, inputs[0]);
    await convertOn(second, sample);
    const best = native(sample, flagsOf("best", modeBoxes));
    check(await downloadSha(second, path.basename(sample)) === best.sha256,
          `${inputs[0]} with best and utf8names: the SHA-256 of the native --best --apng --tga --utf8-names`);
    check(best.sha256 !== native(sample).sha256, "the native --best archive is not the default's");
    const third = await openPage(chromium.browser, url);
    check(await third.$eval("input[name='mode'][value='best']", (e) => e.checked) &&
          await third.$eval("input[name='utf8names']", (e) => e.checked),
          "a page loaded later has best and utf8names chosen");
    await third.close();

    // More spill files open at once than the conversion opened storage files for: the rest in
    // memory, the same bytes, a note; the next archive opens as many as that one needed.
    await setOptions(second, "default", []);
    const spillWant = native(spillArchive, []);
    await convertOn(second, spillArchive);
    check(await downloadSha(second, path.basename(spillArchive)) === spillWant.sha256,
          `${path.basename(spillArchive)}: the native SHA-256 with spill files beyond the storage files`);
    const note = await second.$eval(`[data-archive="${path.basename(spillArchive)}"] .storage-use`,
                                    (e) => (e.hidden ? "" : e.textContent));
    const said = /(\d+) files open at once, more than the 8 .*: (\d+) of them were held in memory.* open (\d+)\./.exec(note);
    check(said && Number(said[1]) > 8 && Number(said[2]) >= Number(said[1]) - 8 && Number(said[2]) > 0 && said[3] === said[1],
          `its note says how many files were held in memory: ${JSON.stringify(note)}`);
    const again = path.join(workDir, "again-" + path.basename(spillArchive));
    fs.copyFileSync(spillArchive, again);
    await convertOn(second, again);
    check(await downloadSha(second, path.basename(again)) === spillWant.sha256, "the next one: the same SHA-256");
    check(await second.$eval(`[data-archive="${path.basename(again)}"] .storage-use`, (e) => e.hidden),
          "the next one opens enough storage files: no note");
    await second.close();

    // Without the private storage (as "?memory" pretends) the results are made in memory, the
    // same bytes, and the page says what it can take.
    const fallback = await chromium.browser.newPage();
    await fallback.goto(url + "?memory", { waitUntil: "load" });
    await fallback.waitForSelector("html[data-ready='1']", { timeout: 60000 });
    await setOptions(fallback, "default", options.map((o) => o.slice(2)));
    const first = inputs[0];
    await convertOn(fallback, path.resolve(workDir, first));
    check(await downloadSha(fallback, path.basename(first)) === native(path.resolve(workDir, first)).sha256,
          `${first} in memory: the same SHA-256`);
    check(await fallback.$eval("#storage-note", (e) => /held in memory/.test(e.textContent)),
          "without the storage the page says results are held in memory");
    await fallback.close();
    // Its limit comes from the memory the browser reports: half of it for the page, the result
    // held four times over; a stated default where nothing is reported.
    const memoryCases = [
      { deviceMemory: 2, heap: 8 * 2 ** 30, mib: "256", source: /2 GiB of memory \(navigator\.deviceMemory\)/ },
      { deviceMemory: 16, heap: undefined, mib: "1,024", source: /navigator\.deviceMemory/ },
      { deviceMemory: undefined, heap: 2 * 2 ** 30, mib: "256", source: /2,048 MiB .*\(performance\.memory\)/ },
      { deviceMemory: undefined, heap: undefined, mib: "512", source: /4 GiB assumed/ },
    ];
    for (const c of memoryCases) {
      const p = await chromium.browser.newPage();
      await p.evaluateOnNewDocument((c) => {
        Object.defineProperty(navigator, "deviceMemory", { get: () => c.deviceMemory });
        Object.defineProperty(performance, "memory", { get: () => (c.heap ? { jsHeapSizeLimit: c.heap } : undefined) });
      }, { deviceMemory: c.deviceMemory, heap: c.heap });
      await p.goto(url + "?memory", { waitUntil: "load" });
      await p.waitForSelector("html[data-ready='1']", { timeout: 60000 });
      const text = await p.$eval("#storage-note", (e) => e.textContent);
      check(text.includes(`up to about ${c.mib} MiB`) && c.source.test(text),
            `deviceMemory ${c.deviceMemory}, heap limit ${c.heap}: ${JSON.stringify(text)}`);
      await p.close();
    }
  } finally {
    await chromium.close();
    server.close();
  }
});
