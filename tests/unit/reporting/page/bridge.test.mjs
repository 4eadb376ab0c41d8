// The sentry bridge's page script, run as a page would run it: a fresh global per page load,
// with the shell's page-side invoke recorded.
import assert from "node:assert/strict";
import fs from "node:fs";
import test from "node:test";
import vm from "node:vm";

const bundle = fs.readFileSync(process.env.QM_SENTRY_PAGE_JS, "utf8");

function loadPage({ reject = () => false } = {}) {
  const calls = [];
  const consoleErrors = [];
  const page = {
    console: { ...console, log() {}, warn() {}, error: (...a) => consoleErrors.push(a.join(" ")) },
    setTimeout, clearTimeout, setInterval, clearInterval, queueMicrotask,
    URL, URLSearchParams, TextEncoder, TextDecoder, performance,
    __QM_INTERNALS__: {
      invoke(cmd, args) {
        calls.push({ cmd, args });
        return reject(cmd, calls.length) ? Promise.reject(`${cmd} denied`) : Promise.resolve(null);
      },
    },
  };
  page.window = page;
  page.self = page;
  vm.createContext(page);
  vm.runInContext(bundle.replace("__DEBUG__", "false"), page);
  return { Sentry: page.Sentry, calls, consoleErrors };
}

const envelopes = (calls) => calls.filter((c) => c.cmd === "plugin:sentry|envelope").map((c) => c.args.envelope);
const crumbs = (calls) => calls.filter((c) => c.cmd === "plugin:sentry|breadcrumb").map((c) => c.args.breadcrumb);

test("breadcrumbs go to the shell, the page's own IPC traffic does not, and the SDK keeps none", async () => {
  const { Sentry, calls } = loadPage();
  assert.equal(Sentry.SDK_VERSION, "10.8.0");
  Sentry.addBreadcrumb({ category: "fetch", data: { url: "ipc://localhost/plugin%3Asentry%7Cenvelope" } });
  Sentry.addBreadcrumb({ category: "xhr", data: { url: "http://ipc.localhost/select_task" } });
  Sentry.addBreadcrumb({ category: "fetch", data: { url: "https://app.example.test/api" } });
  Sentry.addBreadcrumb({ category: "ui.click", message: "button#save" });
  Sentry.captureException(new Error("boom"));
  assert.equal(await Sentry.flush(2000), true);

  const forwarded = crumbs(calls);
  assert.deepEqual(forwarded.slice(0, 2).map((b) => b.category), ["fetch", "ui.click"]);
  assert.equal(forwarded[0].data.url, "https://app.example.test/api");
  assert.ok(!forwarded.some((b) => String(b.data?.url).includes("ipc")));

  const sent = envelopes(calls);
  assert.equal(sent.length, 1);
  assert.equal(typeof sent[0], "string");
  const lines = sent[0].split("\n");
  assert.equal(JSON.parse(lines[1]).type, "event");
  const event = JSON.parse(lines[2]);
  assert.equal(event.exception.values[0].value, "boom");
  assert.equal(event.breadcrumbs, undefined);
  // No release-health session of the page's own.
  assert.ok(!sent.some((e) => e.includes('"type":"session"')));
});

test("after the first rejected invoke, nothing more is forwarded and the SDK still sees success", async () => {
  const { Sentry, calls, consoleErrors } = loadPage({ reject: (cmd) => cmd === "plugin:sentry|envelope" });
  Sentry.captureException(new Error("first"));
  assert.equal(await Sentry.flush(2000), true);
  assert.equal(consoleErrors.length, 1);
  assert.match(consoleErrors[0], /denied/);

  const before = calls.length;
  Sentry.captureException(new Error("second"));
  Sentry.addBreadcrumb({ category: "ui.click", message: "later" });
  assert.equal(await Sentry.flush(2000), true);
  assert.equal(calls.length, before);
  assert.equal(envelopes(calls).length, 1);
});
