// One converting Worker of the page: takes an archive (a File), converts it in a fresh instance
// of the core's module and reports as the core goes. The input is read from the File in large
// blocks; the output goes to the private file storage when the browser has it, else to memory.
// The page starts it from one script made of pakmill-core.js, convert.js, opfsfs.js and this
// file, fetched once at load time, so that a Worker started later fetches nothing.
"use strict";

let wasmModule = null;
// Reads of the input go to the File in blocks of this size: each read of a File costs the same
// however small it is, and the core reads entries one by one.
const kInputBlock = 4 << 20;
// Storage files opened per conversion unless the page asks for more: the archive under its
// temporary and its final name, and the spill files of entries too large for memory.
const kStorageFiles = 8;
const kThumbnails = 200;
const kThumbnailMaxBytes = 4 << 20;
const kImageTypes = { png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif", bmp: "image/bmp", webp: "image/webp" };

function opfsAvailable() {
  return typeof navigator !== "undefined" && navigator.storage && navigator.storage.getDirectory &&
         typeof FileSystemFileHandle !== "undefined" && FileSystemFileHandle.prototype.createSyncAccessHandle;
}

// The storage files of one conversion, in a folder of its own inside the page's folder (which
// the page holds a lock on for as long as it is open).
async function openStorage(job) {
  const root = await navigator.storage.getDirectory();
  const tab = await root.getDirectoryHandle(job.storageFolder, { create: true });
  const name = `conversion-${job.id}`;
  const dir = await tab.getDirectoryHandle(name, { create: true });
  const handles = [];
  const count = Math.max(kStorageFiles, job.storageFiles || 0);
  try {
    for (let i = 0; i < count; i++) {
      const file = await dir.getFileHandle("f" + i, { create: true });
      handles.push({ file, access: await file.createSyncAccessHandle() });
    }
  } catch (err) {
    for (const h of handles) h.access.close();
    await tab.removeEntry(name, { recursive: true }).catch(() => {});
    throw err;
  }
  const close = () => {
    for (const h of handles) h.access.close();
  };
  // A failed conversion leaves nothing behind.
  const remove = async () => {
    close();
    await tab.removeEntry(name, { recursive: true }).catch(() => {});
  };
  return { handles, close, remove };
}

// Reads of WORKERFS files through a block cache (one block per file).
function readInBlocks(FS) {
  const ops = FS.filesystems.WORKERFS.stream_ops;
  const reader = new FileReaderSync();
  ops.read = (stream, buffer, offset, length, position) => {
    const node = stream.node;
    if (position >= node.size) return 0;
    length = Math.min(length, node.size - position);
    if (length >= kInputBlock) {
      buffer.set(new Uint8Array(reader.readAsArrayBuffer(node.contents.slice(position, position + length))), offset);
      return length;
    }
    let block = node.block;
    if (!block || position < block.start || position + length > block.start + block.data.length) {
      const start = position;
      block = node.block = { start, data: new Uint8Array(reader.readAsArrayBuffer(node.contents.slice(start, start + kInputBlock))) };
    }
    buffer.set(block.data.subarray(position - block.start, position - block.start + length), offset);
    return length;
  };
}

// Names come as Windows-1251 bytes, and in UTF-8 as well where Windows-1251 cannot hold them.
function decodeName(bytes, unicode) {
  if (unicode.length) return new TextDecoder("utf-8").decode(unicode);
  return new TextDecoder("windows-1251").decode(bytes);
}

// The data of a written entry, read back from the archive: its local header gives where it starts.
async function entryData(read, e) {
  const header = read(e.offset, 30);
  const view = new DataView(header.buffer, header.byteOffset, 30);
  const start = e.offset + 30 + view.getUint16(26, true) + view.getUint16(28, true);
  const data = read(start, e.packed);
  if (e.method === 0) return data;
  const stream = new Blob([data]).stream().pipeThrough(new DecompressionStream("deflate-raw"));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

async function convert(job) {
  const post = (msg, transfer) => self.postMessage({ id: job.id, ...msg }, transfer || []);
  const storage = job.useStorage && opfsAvailable() ? await openStorage(job).catch(() => null) : null;
  let fs = null;
  const entries = [];
  const pending = [];
  let lastProgress = 0;
  const outName = job.outputName;
  const t0 = performance.now();
  const r = await pakmillConvert({
    factory: createPakmill,
    wasmModule,
    // --quiet: the page shows progress from the observer, not from the progress lines.
    args: ["--jobs=1", "--quiet", "--stats", ...job.options, job.inputName, "/out/" + outName],
    // Spill files go beside the archive: into the storage too.
    environment: { TMPDIR: "/out" },
    prepare(FS) {
      readInBlocks(FS);
      FS.mkdir("/in");
      FS.mount(FS.filesystems.WORKERFS, { blobs: [{ name: job.inputName, data: job.file }] }, "/in");
      FS.mkdir("/out");
      if (storage) {
        fs = createOpfsFS(FS, storage.handles);
        FS.mount(fs, {}, "/out");
      }
      FS.chdir("/in");
    },
    onText(stream, bytes) {
      post({ type: "text", stream, bytes });
    },
    onStarted(listed, count) {
      post({ type: "started", listed, entries: count });
    },
    onEntry(e) {
      const entry = { ...e, text: decodeName(e.name, e.unicodeName) };
      entries.push(entry);
      pending.push(entry);
      const now = Date.now();
      // At most a few dozen messages a second: the page shows them, it need not see each.
      if (now - lastProgress >= 40) {
        lastProgress = now;
        post({ type: "entries", entries: pending.splice(0) });
      }
    },
  });
  post({ type: "entries", entries: pending.splice(0) });
  const t1 = performance.now();

  let file = null;
  let read = null;
  if (r.status === 0) {
    if (storage) {
      const access = r.FS.lookupPath("/out/" + outName).node.handle.access;
      read = (at, n) => {
        const b = new Uint8Array(n);
        access.read(b, { at });
        return b;
      };
    } else {
      const data = r.FS.readFile("/out/" + outName);
      read = (at, n) => data.subarray(at, at + n);
      file = new Blob([data], { type: "application/zip" });
    }
    // Thumbnails of the first images.
    const thumbs = [];
    for (const e of entries) {
      if (thumbs.length >= kThumbnails) break;
      const ext = e.text.toLowerCase().split(".").pop();
      if (!kImageTypes[ext] || e.size > kThumbnailMaxBytes || e.size === 0) continue;
      try {
        thumbs.push({ index: e.index, name: e.text, blob: new Blob([await entryData(read, e)], { type: kImageTypes[ext] }) });
      } catch (err) {
        // An entry the browser cannot inflate gets no thumbnail; the archive is still right.
      }
    }
    if (storage) {
      const handle = r.FS.lookupPath("/out/" + outName).node.handle;
      handle.access.flush();
      // The archive itself in memory only when the storage had no file left even for it.
      file = handle.file ? null : new Blob([handle.access.bytes()], { type: "application/zip" });
      storage.close();
      if (!file) file = await handle.file.getFile();
    }
    const timing = { convert: (t1 - t0) / 1000, results: (performance.now() - t1) / 1000 };
    post({ type: "done", status: r.status, file, thumbs, storage: !!storage, timing, storageUse: fs && fs.usage });
  } else {
    if (storage) await storage.remove();
    post({ type: "done", status: r.status, file: null, thumbs: [], storage: !!storage, storageUse: fs && fs.usage });
  }
}

self.onmessage = async (ev) => {
  const msg = ev.data;
  if (msg.type === "probe") {
    self.postMessage({ type: "probe", storage: !!opfsAvailable() });
    return;
  }
  wasmModule = msg.wasmModule;
  try {
    await convert(msg);
  } catch (err) {
    self.postMessage({ id: msg.id, type: "done", status: -1, crash: String((err && err.stack) || err), thumbs: [] });
  }
};
