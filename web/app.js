// The page: a pool of converting Workers made at load time (so that nothing is fetched later),
// a queue of archives, and per archive its progress bar, table, totals, thumbnails and download.
"use strict";

// The checkboxes, each the command line's option of its name (utf8names: --utf8-names), and the
// pack mode: "default" (the reference bytes, zlib's level 9), "fast" or "best".
const kOptions = ["apng", "tga", "recompress", "aggressive", "locase", "utf8names"];
const kOptionFlags = { utf8names: "--utf8-names" };
const kModes = ["default", "fast", "best"];
const kSettingsKey = "pakmill.options";
// Each page load keeps its results in a folder of the private storage named after a Web Lock it
// holds while it is open; a folder of this prefix whose lock nobody holds is a closed page's.
const kStoragePrefix = "pakmill-";
// Without the private file storage the result of an archive is held in memory about this many
// times over at its peak: as the module writes it (with room to grow), the copy read out of the
// module, and the download made of that copy.
const kMemoryCopies = 4;
// A WebAssembly module's memory can grow to 4 GiB at most, and the archive being written lives there.
const kModuleMemory = 4 * 1024 ** 3;
// The memory assumed when the browser reports none.
const kDefaultMemory = 4 * 1024 ** 3;

const $ = (sel, root = document) => root.querySelector(sel);
const statusLine = $("#status");
const queue = [];
let running = 0;
let maxRunning = 1;
let workerUrl = null;
let wasmModule = null;
const jobs = new Map();
let nextId = 1;
let storage = false;
let storageFolder = null;
// Storage files a conversion opens: raised to the most that one conversion needed at once.
let storageFiles = 8;

function formatSize(n) {
  return n.toLocaleString("en-US");
}

// ---- options, remembered between visits ----
function loadOptions() {
  let saved = {};
  try {
    saved = JSON.parse(localStorage.getItem(kSettingsKey) || "{}");
  } catch (e) {
    saved = {};
  }
  for (const name of kOptions) {
    const box = $(`input[name="${name}"]`);
    box.checked = !!saved[name];
    box.addEventListener("change", saveOptions);
  }
  const mode = kModes.includes(saved.mode) ? saved.mode : "default";
  for (const radio of document.querySelectorAll('input[name="mode"]')) {
    radio.checked = radio.value === mode;
    radio.addEventListener("change", saveOptions);
  }
}
function chosenMode() {
  const radio = $('input[name="mode"]:checked');
  return radio && kModes.includes(radio.value) ? radio.value : "default";
}
function saveOptions() {
  const saved = { mode: chosenMode() };
  for (const name of kOptions) saved[name] = $(`input[name="${name}"]`).checked;
  try {
    localStorage.setItem(kSettingsKey, JSON.stringify(saved));
  } catch (e) {
    // Private windows may refuse storage; the options still apply to this visit.
  }
}
function chosenOptions() {
  const mode = chosenMode();
  const flags = kOptions.filter((name) => $(`input[name="${name}"]`).checked).map((name) => kOptionFlags[name] || "--" + name);
  return mode === "default" ? flags : ["--" + mode, ...flags];
}

// ---- archives ----
function addFiles(files) {
  for (const file of files) {
    const id = nextId++;
    const view = $("#archive-template").content.firstElementChild.cloneNode(true);
    view.dataset.archive = file.name;
    $(".name", view).textContent = file.name;
    $("progress", view).setAttribute("aria-label", "Progress of " + file.name);
    $("#results").append(view);
    // The core takes *.wad and *.kvwad names; any other file is tried by its content under a
    // .wad name. The result is named after the file as chosen.
    const takenName = /\.(wad|kvwad)$/i.test(file.name) ? file.name : file.name + ".wad";
    const base = file.name.replace(/\.(wad|kvwad)$/i, "");
    const job = { id, file, view, inputName: takenName, outputName: base + ".pk3", options: chosenOptions(),
                  entries: 0, done: 0, out: [], err: [], names: new Map(), started: performance.now() };
    jobs.set(id, job);
    queue.push(job);
  }
  dispatch();
}

// A Worker of its own for each archive, ended when the archive is done: all its memory goes
// back at once, however much the conversion needed.
function dispatch() {
  while (running < maxRunning && queue.length) {
    const job = queue.shift();
    const worker = new Worker(workerUrl);
    running++;
    job.worker = worker;
    worker.onmessage = (e) => onWorkerMessage(worker, e.data);
    worker.onerror = (e) => {
      e.preventDefault();
      onWorkerMessage(worker, { id: job.id, type: "done", status: -1, crash: e.message || "the Worker failed", thumbs: [] });
    };
    $(".state", job.view).textContent = "Converting…";
    worker.postMessage({ id: job.id, wasmModule, file: job.file, inputName: job.inputName, outputName: job.outputName,
                         options: job.options, useStorage: storage, storageFolder, storageFiles });
  }
}

// Standard error is UTF-8, except for names from the archive, which the command line prints as
// their bytes (Windows-1251 as a rule): a line that is not UTF-8 is read as Windows-1251.
const utf8 = new TextDecoder("utf-8", { fatal: true });
const cp1251 = new TextDecoder("windows-1251");
function decodeLines(bytes) {
  const lines = [];
  let start = 0;
  for (let i = 0; i <= bytes.length; i++) {
    if (i < bytes.length && bytes[i] !== 10) continue;
    const line = bytes.subarray(start, i);
    try {
      lines.push(utf8.decode(line));
    } catch (e) {
      lines.push(cp1251.decode(line));
    }
    start = i + 1;
  }
  return lines.join("\n");
}
const decoder = { decode: decodeLines };
function addRows(job, entries) {
  const body = $("tbody", job.view);
  const rows = document.createDocumentFragment();
  for (const e of entries) {
    const tr = document.createElement("tr");
    const done = e.mark || (e.method === 8 ? "deflated" : "stored");
    const warnings = [];
    // With --utf8-names the whole name is in the headers: nothing to warn of.
    if (e.unicodeName.length && !job.options.includes("--utf8-names")) warnings.push("name beyond Windows-1251");
    const key = e.text.toUpperCase();
    const same = job.names.get(key);
    if (same) {
      warnings.push("collision");
      same.lastElementChild.textContent = same.lastElementChild.textContent || "collision";
    } else {
      job.names.set(key, tr);
    }
    for (const [text, cls] of [[e.index + 1, "num"], [e.text, ""], [formatSize(e.sourceSize), "num"],
                               [formatSize(e.packed), "num"], [done, ""], [warnings.join(", "), ""]]) {
      const td = document.createElement("td");
      td.textContent = text;
      if (cls) td.className = cls;
      tr.appendChild(td);
    }
    rows.appendChild(tr);
  }
  body.appendChild(rows);
  job.done += entries.length;
  const bar = $("progress", job.view);
  bar.value = job.done;
  $(".state", job.view).textContent = `Converting… ${job.done} of ${job.entries} entries`;
}

function finish(job, msg) {
  const view = job.view;
  const bar = $("progress", view);
  const stderr = decoder.decode(concat(job.err));
  const stdout = decoder.decode(concat(job.out));
  const seconds = ((performance.now() - job.started) / 1000).toFixed(1);
  // For the benchmarks: the conversion itself and the results after it, in seconds.
  if (msg.timing) view.dataset.timing = JSON.stringify(msg.timing);
  if (msg.status === 0) {
    bar.max = Math.max(job.entries, 1);
    bar.value = bar.max;
    $(".state", view).textContent = `Done in ${seconds} s: ${job.done} entries.`;
    const stats = stdout.split("\n").find((l) => l.startsWith("stats: "));
    if (stats) $(".totals", view).textContent = stats.replace(/^stats: /, "Totals: ");
    const link = document.createElement("a");
    link.href = URL.createObjectURL(msg.file);
    link.download = job.outputName;
    link.textContent = "Download " + job.outputName;
    $(".download", view).appendChild(link);
    const thumbs = $(".thumbs", view);
    for (const t of msg.thumbs) {
      const button = document.createElement("button");
      button.type = "button";
      button.title = t.name;
      const img = document.createElement("img");
      img.src = URL.createObjectURL(t.blob);
      img.alt = t.name;
      img.loading = "lazy";
      button.appendChild(img);
      button.addEventListener("click", () => {
        $("#viewer-img").src = img.src;
        $("#viewer-img").alt = t.name;
        $("#viewer-name").textContent = t.name;
        $("#viewer").showModal();
      });
      thumbs.appendChild(button);
    }
    if (job.done <= 100) $(".entries-box", view).open = true;
  } else {
    $(".state", view).textContent = "Failed.";
    const error = $(".error", view);
    error.hidden = false;
    error.dataset.error = "";
    error.setAttribute("role", "alert");
    // The command line's standard error: its messages, not the legacy one-word lines.
    error.textContent = msg.crash ? "pakmill: the conversion stopped unexpectedly: " + msg.crash
                                  : stderr.trim() || "pakmill: the conversion failed";
  }
  const warnings = stderr.split("\n").filter((l) => l.startsWith("pakmill: warning: "));
  const use = msg.storageUse;
  if (use) {
    // Later conversions open as many storage files as this one needed at once.
    storageFiles = Math.max(storageFiles, use.peak);
    if (use.inMemory && msg.status === 0) {
      const note = $(".storage-use", view);
      note.hidden = false;
      note.textContent = `This conversion had ${use.peak} files open at once, more than the ${use.files} it had opened ` +
        `in the private storage: ${use.inMemory} of them were held in memory (the archive is the same). Later ` +
        `archives open ${storageFiles}.`;
    }
  }
  if (warnings.length && msg.status === 0) {
    const box = $(".messages", view);
    box.hidden = false;
    box.textContent = warnings.join("\n");
  }
}

function concat(pieces) {
  const n = pieces.reduce((s, p) => s + p.length, 0);
  const all = new Uint8Array(n);
  let at = 0;
  for (const p of pieces) {
    all.set(p, at);
    at += p.length;
  }
  return all;
}

function onWorkerMessage(worker, msg) {
  const job = jobs.get(msg.id);
  if (!job) return;
  switch (msg.type) {
    case "text":
      (msg.stream === 2 ? job.err : job.out).push(msg.bytes);
      break;
    case "started":
      job.entries = msg.entries;
      $("progress", job.view).max = Math.max(msg.entries, 1);
      break;
    case "entries":
      addRows(job, msg.entries);
      break;
    case "done":
      if (job.finished) return;
      job.finished = true;
      finish(job, msg);
      worker.terminate();
      running--;
      dispatch();
      break;
  }
}

// ---- start: the module compiled and the Workers' script fetched once, before any archive ----
async function start() {
  loadOptions();
  const input = $("#files");
  input.disabled = true;
  const [compiled, ...sources] = await Promise.all([
    WebAssembly.compileStreaming(fetch("pakmill-core.wasm")),
    ...["pakmill-core.js", "convert.js", "opfsfs.js", "worker.js"].map(async (name) => {
      const r = await fetch(name);
      if (!r.ok) throw new Error(`${name}: ${r.status} ${r.statusText}`);
      return (await r.text()) + "\n";
    }),
  ]);
  wasmModule = compiled;
  workerUrl = URL.createObjectURL(new Blob(sources, { type: "text/javascript" }));
  maxRunning = Math.max(1, navigator.hardwareConcurrency || 2);
  const count = maxRunning;
  // Only a Worker can tell whether the private file storage can be written synchronously.
  storage = await new Promise((resolve, reject) => {
    const probe = new Worker(workerUrl);
    probe.onmessage = (ev) => {
      probe.terminate();
      resolve(ev.data.storage);
    };
    probe.onerror = (ev) => reject(new Error(ev.message || "a Worker failed to start"));
    probe.postMessage({ type: "probe" });
  });
  // "?memory" keeps results in memory even where the private storage exists (for comparison).
  if (new URLSearchParams(location.search).has("memory")) storage = false;
  if (storage) storageFolder = await claimStorage();
  const note = $("#storage-note");
  note.hidden = false;
  note.textContent = storage
    ? "Results are kept in this browser's private file storage while the page is open, so large archives " +
      "convert without filling memory."
    : memoryNote();
  input.disabled = false;
  input.addEventListener("change", () => {
    addFiles([...input.files]);
    input.value = "";
  });
  const drop = $("#drop");
  drop.addEventListener("dragover", (e) => {
    e.preventDefault();
    drop.classList.add("over");
  });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", (e) => {
    e.preventDefault();
    drop.classList.remove("over");
    addFiles([...e.dataTransfer.files]);
  });
  statusLine.textContent = `Ready: up to ${count} archives convert at once.`;
  document.documentElement.dataset.ready = "1";
}

// The page's own folder in the private storage, named after a Web Lock held until the page
// closes (the browser lets go of a closed or crashed page's locks); then the folders of pages
// that are gone, whose locks nobody holds, are removed. Another open page's folder, and the
// downloads made from it, stay. Without Web Locks nothing is removed: no page could tell
// another's folder from a leftover.
async function claimStorage() {
  const name = kStoragePrefix + "page-" + crypto.randomUUID();
  if (!navigator.locks) return name;
  await new Promise((resolve) => {
    navigator.locks.request(name, () => {
      resolve();
      return new Promise(() => {});
    });
  });
  try {
    const root = await navigator.storage.getDirectory();
    for await (const [entry] of root.entries()) {
      if (!entry.startsWith(kStoragePrefix) || entry === name) continue;
      await navigator.locks.request(entry, { ifAvailable: true }, async (lock) => {
        if (lock) await root.removeEntry(entry, { recursive: true }).catch(() => {});
      });
    }
  } catch (e) {
    // Nothing to clear, or the browser does not list it.
  }
  return name;
}

// How large an archive the memory fallback takes, from the memory the browser reports.
function memoryLimit() {
  let memory = kDefaultMemory;
  let source = `no memory figure from this browser: ${formatSize(kDefaultMemory / 1024 ** 3)} GiB assumed`;
  if (navigator.deviceMemory > 0) {
    memory = navigator.deviceMemory * 1024 ** 3;
    source = `this device reports ${navigator.deviceMemory} GiB of memory (navigator.deviceMemory)`;
  } else if (performance.memory && performance.memory.jsHeapSizeLimit > 0) {
    memory = performance.memory.jsHeapSizeLimit;
    source = `this browser allows a page ${formatSize(Math.round(memory / 1024 ** 2))} MiB of script memory ` +
      "(performance.memory)";
  }
  // A page can count on about half of it, the module on 4 GiB at most.
  const bytes = Math.min(memory / 2, kModuleMemory) / kMemoryCopies;
  return { mib: Math.floor(bytes / 1024 ** 2), source };
}

function memoryNote() {
  const { mib, source } = memoryLimit();
  return `This browser has no private file storage for pages, so each archive's result is held in memory, about ` +
    `${kMemoryCopies} times over at its peak. Archives up to about ${formatSize(mib)} MiB convert; larger ones may run ` +
    `out of memory. The figure is an estimate: ${source}, of which a page can count on about half.`;
}

start().catch((err) => {
  statusLine.textContent = "pakmill cannot run in this browser: " + err.message;
});
