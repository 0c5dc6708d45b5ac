// What the page's node tests share: named checks, counted, and the run of a test's body, which
// ends the process with status 1 after a failed check, an exception, or no check at all.
"use strict";

let checks = 0;
let failures = 0;

// Prints "ok" or "FAIL" and what was checked; with `quiet`, only a failure is printed.
function check(ok, what, quiet = false) {
  checks++;
  if (!ok) failures++;
  if (!ok || !quiet) console.log((ok ? "ok   " : "FAIL ") + what);
  return ok;
}

function failed() {
  return failures;
}

function runChecks(body) {
  body().then(() => {
    if (!checks) {
      console.log("no check ran");
      process.exit(1);
    }
    if (failures) {
      console.log(`${failures} check(s) failed`);
      process.exit(1);
    }
  }, (e) => {
    console.log(e.stack || String(e));
    process.exit(1);
  });
}

module.exports = { check, failed, runChecks };
