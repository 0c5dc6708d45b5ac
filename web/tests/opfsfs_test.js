// The page's output file system (web/opfsfs.js) in node, under the core built for the page: its
// storage files are stand-ins with the calls of the browser's synchronous access handles.
//   node opfsfs_test.js SITE-DIR NATIVE-PAKMILL WORK-DIR ARCHIVE
// ARCHIVE makes the run keep many spill files open at once (large entries whose content later
// entries share). Checks: with fewer storage files than it needs, the files beyond them are held
// in memory and the archive is the Linux build's, byte for byte; the usage figures say so; every
// storage file but the archive's is given back empty; with enough storage files none is in
// memory. And the stand-in in memory behaves as a storage file does at its edges.
"use strict";
const fs = require("fs");
const path = require("path");
const { spawnSync } = require("child_process");
const { check, runChecks } = require("./checks.js");

const [siteDir, nativeBin, workDir, archive] = process.argv.slice(2);
const { pakmillConvert } = require(path.resolve(siteDir, "convert.js"));
const { createOpfsFS, createMemoryAccess } = require(path.resolve(siteDir, "opfsfs.js"));
const factory = require(path.resolve(siteDir, "pakmill-core.js"));
const wasmModule = new WebAssembly.Module(fs.readFileSync(path.join(siteDir, "pakmill-core.wasm")));

// Storage files as the worker opens them: { file, access }.
function storageFiles(n) {
  return Array.from({ length: n }, (_, i) => ({ file: { name: "f" + i }, access: createMemoryAccess() }));
}

// The archive converted as the page's Worker does: the output folder and the spill files in the
// file system under test.
async function convert(handles) {
  let ofs = null;
  const err = [];
  const r = await pakmillConvert({
    factory,
    wasmModule,
    args: ["--jobs=1", "--quiet", "in.wad", "/out/in.pk3"],
    environment: { TMPDIR: "/out" },
    prepare(FS) {
      FS.mkdir("/in");
      FS.writeFile("/in/in.wad", fs.readFileSync(archive));
      FS.mkdir("/out");
      ofs = createOpfsFS(FS, handles);
      FS.mount(ofs, {}, "/out");
      FS.chdir("/in");
    },
    onText(stream, bytes) {
      if (stream === 2) err.push(Buffer.from(bytes));
    },
  });
  const handle = r.status === 0 ? r.FS.lookupPath("/out/in.pk3").node.handle : null;
  const bytes = handle && Buffer.from(handle.file ? readAll(handle.access) : handle.access.bytes());
  return { status: r.status, stderr: Buffer.concat(err).toString(), usage: { ...ofs.usage }, handle, bytes };
}

function readAll(access) {
  const b = new Uint8Array(access.getSize());
  access.read(b, { at: 0 });
  return b;
}

runChecks(async () => {
  const dir = fs.mkdtempSync(path.join(workDir, "opfsfs-"));
  fs.copyFileSync(archive, path.join(dir, "in.wad"));
  const native = spawnSync(nativeBin, ["--jobs=1", "--quiet", "in.wad"], { cwd: dir });
  check(native.status === 0, `the Linux build converts ${path.basename(archive)}`);
  const want = fs.readFileSync(path.join(dir, "in.pk3"));

  // With every file it needs in the storage: the most open at once is known from this run.
  const ample = storageFiles(64);
  const full = await convert(ample);
  check(full.status === 0 && full.bytes.equals(want), `64 storage files: the Linux build's archive (${full.stderr.trim()})`);
  check(full.usage.peak > 8 && full.usage.inMemory === 0,
        `64 storage files: ${full.usage.peak} open at once (spill files beside the archive), none in memory`);
  check(full.usage.open === 1 && full.handle.file !== null, "only the archive is left open, in a storage file");
  check(ample.filter((h) => h !== full.handle && h.access.getSize() !== 0).length === 0,
        "every other storage file is given back empty");

  // Fewer than that: the rest in memory, the same bytes, and the figures say how many.
  for (const n of [8, 2]) {
    const few = storageFiles(n);
    const got = await convert(few);
    check(got.status === 0 && got.bytes.equals(want), `${n} storage files: the Linux build's archive`);
    check(got.usage.files === n && got.usage.peak === full.usage.peak && got.usage.inMemory >= full.usage.peak - n &&
          got.usage.inMemory > 0,
          `${n} storage files: ${got.usage.inMemory} of ${got.usage.peak} files held in memory`);
    check(got.handle.file !== null, `${n} storage files: the archive, made first, is in a storage file`);
    check(few.filter((h) => h !== got.handle && h.access.getSize() !== 0).length === 0,
          `${n} storage files: every other one is given back empty`);
  }
  fs.rmSync(dir, { recursive: true });

  // The stand-in's edges: reads past the end, a gap written past it, and a file cut and grown.
  const m = createMemoryAccess();
  m.write(new Uint8Array([1, 2, 3]), { at: 5 });
  const head = new Uint8Array(10);
  const n = m.read(head, { at: 0 });
  check(n === 8 && m.getSize() === 8 && head.subarray(0, 8).join() === "0,0,0,0,0,1,2,3", "a write past the end leaves zeros before it");
  check(m.read(new Uint8Array(4), { at: 8 }) === 0 && m.read(new Uint8Array(4), { at: 100 }) === 0, "reads at or past the end read nothing");
  m.truncate(6);
  m.truncate(9);
  const cut = new Uint8Array(9);
  m.read(cut, { at: 0 });
  check(m.getSize() === 9 && cut.join() === "0,0,0,0,0,1,0,0,0", "a file cut short and grown again reads zeros where it was cut");
  const big = new Uint8Array(3 << 20).fill(7);
  m.write(big, { at: 1 << 20 });
  const back = new Uint8Array(4);
  m.read(back, { at: (4 << 20) - 2 });
  check(m.getSize() === 4 << 20 && back.join() === "7,7,0,0", "it grows by megabytes and keeps what was written");
});
