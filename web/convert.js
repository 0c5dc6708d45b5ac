// One conversion in a fresh instance of the core's WebAssembly module, for the page's Worker and
// for the tests in node. The core keeps process-wide state (its registry of mounted archives),
// so an instance converts one archive and is then dropped; the compiled module is shared.
"use strict";

// options:
//   factory      the module factory (createPakmill from pakmill-core.js)
//   wasmModule   a compiled WebAssembly.Module of pakmill-core.wasm
//   args         the command line's arguments after the program name
//   environment  the run's environment variables ({ NAME: "value" }): the module reads them
//                once, when it starts, before prepare() is called
//   prepare(FS)  mounts the input and the output folder, and changes to the folder to run in
//   onText(stream, bytes)         standard output (1) or error (2), as the core writes it
//   onStarted(listed, entries)    the input is mounted: entries to be written
//   onEntry(entry)                an entry is written (name bytes, sizes, method, mark)
// Resolves to { status, FS } once the run has ended.
async function pakmillConvert(options) {
  const noop = () => {};
  const instance = await options.factory({
    noInitialRun: true,
    preRun: [(m) => Object.assign(m.ENV, options.environment || {})],
    print: noop,
    printErr: noop,
    instantiateWasm(imports, receive) {
      WebAssembly.instantiate(options.wasmModule, imports).then((wasm) => receive(wasm, options.wasmModule));
      return {};
    },
    pakmill: {
      text: options.onText || noop,
      started: options.onStarted || noop,
      entry: options.onEntry || noop,
    },
  });
  options.prepare(instance.FS, instance);
  const encoder = new TextEncoder();
  const pieces = options.args.map((a) => encoder.encode(a));
  const total = pieces.reduce((n, p) => n + p.length + 1, 1);
  const at = instance._malloc(total);
  let pos = at;
  for (const p of pieces) {
    instance.HEAPU8.set(p, pos);
    pos += p.length;
    instance.HEAPU8[pos++] = 0;
  }
  instance.HEAPU8[pos] = 0;
  const status = instance._pakmill_web_run(at);
  instance._free(at);
  return { status, FS: instance.FS, instance };
}

if (typeof module !== "undefined") module.exports = { pakmillConvert };
