// The core built for the page, run in node on each given input with each option set, against
// the Linux build: the same archive, the same standard error and the same status, byte for byte.
//   node node_test.js SITE-DIR NATIVE-PAKMILL WORK-DIR INPUT...
"use strict";
const fs = require("fs");
const path = require("path");
const { execFileSync, spawnSync } = require("child_process");
const { check: checkAndSay, failed, runChecks } = require("./checks.js");
// Only failures are printed; a line a case says how it went.
const check = (ok, what) => checkAndSay(ok, what, true);

const [siteDir, nativeBin, workDir, ...inputs] = process.argv.slice(2);
const { pakmillConvert } = require(path.resolve(siteDir, "convert.js"));
const factory = require(path.resolve(siteDir, "pakmill-core.js"));
const wasmModule = new WebAssembly.Module(fs.readFileSync(path.join(siteDir, "pakmill-core.wasm")));

const optionSets = [[], ["--apng", "--tga", "--recompress", "--aggressive", "--locase"]];
// The other pack modes (other deflaters, and with --best the smallest PNG images, zopfli's among
// them) and UTF-8 names, on the sample and on the archive of every image fixture.
const modeSets = [["--fast"], ["--best"], ["--fast", "--apng", "--tga", "--utf8-names"],
                  ["--best", "--apng", "--tga", "--recompress", "--locase", "--utf8-names"]];
const modeInputs = ["sample.wad", "images.wad"];

// The native run in a folder of its own holding a copy of the input, named as in the module.
function nativeRun(input, name, args) {
  const dir = fs.mkdtempSync(path.join(workDir, "native-"));
  fs.copyFileSync(input, path.join(dir, name));
  const r = spawnSync(nativeBin, [...args, name], { cwd: dir });
  const out = path.join(dir, name.replace(/\.[^.]*$/, "") + ".pk3");
  const archive = fs.existsSync(out) ? fs.readFileSync(out) : null;
  fs.rmSync(dir, { recursive: true });
  return { status: r.status, stderr: r.stderr, archive };
}

async function moduleRun(input, name, args) {
  const err = [];
  let started = null;
  const entries = [];
  const r = await pakmillConvert({
    factory,
    wasmModule,
    args: [...args, name],
    prepare(FS) {
      FS.mkdir("/work");
      FS.writeFile("/work/" + name, fs.readFileSync(input));
      FS.chdir("/work");
    },
    onText(stream, bytes) {
      if (stream === 2) err.push(Buffer.from(bytes));
    },
    onStarted(listed, count) {
      started = { listed, count };
    },
    onEntry(e) {
      entries.push(e);
    },
  });
  const out = "/work/" + name.replace(/\.[^.]*$/, "") + ".pk3";
  let archive = null;
  try {
    archive = Buffer.from(r.FS.readFile(out));
  } catch (e) {
    archive = null;
  }
  return { status: r.status, stderr: Buffer.concat(err), archive, started, entries };
}

runChecks(async () => {
  for (const input of inputs) {
    // Inputs of every kind go under a name the command line takes.
    const name = /\.(wad|kvwad)$/i.test(input) ? path.basename(input) : path.basename(input) + ".wad";
    for (const options of modeInputs.includes(path.basename(input)) ? [...optionSets, ...modeSets] : optionSets) {
      const what = `${path.basename(input)} ${options.join(" ") || "(no options)"}`;
      const args = ["--jobs=1", ...options];
      const want = nativeRun(input, name, args);
      const got = await moduleRun(input, name, args);
      check(got.status === want.status, `${what}: status ${got.status}, native ${want.status}`);
      check(got.stderr.equals(want.stderr),
            `${what}: standard error differs:\n--- module\n${got.stderr}\n--- native\n${want.stderr}`);
      check((got.archive === null) === (want.archive === null), `${what}: archive written by one only`);
      if (got.archive && want.archive) check(got.archive.equals(want.archive), `${what}: archives differ`);
      if (want.status === 0) {
        check(got.started !== null && got.entries.length === got.started.count,
              `${what}: ${got.entries.length} entries observed of ${got.started && got.started.count}`);
        // Each observed record is where the archive has it: a local header with that name (in
        // UTF-8 with --utf8-names: the Unicode name where there is one, else the name's).
        const utf8 = options.includes("--utf8-names");
        const cp1251 = new TextDecoder("windows-1251");
        for (const e of got.entries) {
          const a = got.archive;
          const name = !utf8 ? Buffer.from(e.name)
                             : e.unicodeName.length ? Buffer.from(e.unicodeName) : Buffer.from(cp1251.decode(e.name), "utf8");
          const ok = a.readUInt32LE(e.offset) === 0x04034b50 && a.readUInt16LE(e.offset + 26) === name.length &&
                     name.equals(a.subarray(e.offset + 30, e.offset + 30 + name.length));
          if (!ok) {
            check(false, `${what}: entry ${e.index} is not at ${e.offset}`);
            break;
          }
        }
      } else {
        check(got.stderr.length > 0 && got.stderr.toString().startsWith("pakmill: "),
              `${what}: failure without a message`);
      }
      console.log(`${failed() ? "...." : "ok  "} ${what}: status ${got.status}, ${got.entries.length} entries`);
    }
  }
});
