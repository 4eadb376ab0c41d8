// The real agent's tray window driven over WebDriver: the embedded pages, their content-security
// policy, the route, the navigation lock, and the tray menu the tray host sees.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { Agent, MockService, TrayHost, missingDesktop } from "./fixture.js";
import { waitFor } from "./webdriver.js";

const skip = missingDesktop();

describe("tray window", { skip: skip ?? false }, () => {
  let mock;
  let host;
  let agent;
  let session;

  before(async () => {
    host = await TrayHost.start();
    mock = await MockService.start();
    agent = await Agent.start({ mock });
    session = agent.session;
    await session.switchToWindowByUrl((url) => new URL(url).pathname === "/tray");
    // The page's main script has run once it marked the document with the platform.
    await waitFor(() => session.execute("return document.documentElement.dataset.platform || null"), {
      what: "the page's main script",
    });
  });

  after(async () => {
    await agent?.stop();
    await mock?.stop();
    await host?.stop();
  });

  it("shows the embedded page document on the app scheme at /tray", async () => {
    assert.equal(await session.title(), "Quillmarsh");
    assert.equal(await session.url(), "qm://localhost/tray");
    assert.equal(await session.execute("return location.pathname"), "/tray");
    assert.equal(await session.execute("return document.documentElement.dataset.platform"), "linux");
    assert.equal(session.capabilities.browserName, "Quillmarsh");
  });

  it("shows its tray menu to the tray host over D-Bus", async () => {
    await host.waitForItem();
    assert.ok((await host.menuLabels()).includes("Quit Quillmarsh"));
  });

  it("loads its module script from /assets/ with a JavaScript type", async () => {
    const scripts = await session.execute(
      `return Array.from(document.querySelectorAll("script[type=module]"), (s) => s.getAttribute("src"))`,
    );
    assert.equal(scripts.length, 1, `module scripts: ${scripts}`);
    assert.match(scripts[0], /^\/assets\/index-[\w-]+\.js$/);
    const served = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       fetch(arguments[0]).then(async (r) => done({ status: r.status, type: r.headers.get("content-type"),
         csp: r.headers.get("content-security-policy"), size: (await r.text()).length }),
         (e) => done({ error: String(e) }));`,
      [scripts[0]],
    );
    assert.equal(served.status, 200);
    assert.equal(served.type, "text/javascript");
    assert.ok(served.size > 0);
    assert.match(served.csp ?? "", /script-src 'self'/);
  });

  it("refuses inline scripts and eval under the content-security policy", async () => {
    const verdict = await session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => {
        violations.push(e.violatedDirective);
        if (violations.length === 2) done({ violations, inlineRan: window.__qmInlineRan === true, evalResult });
      });
      const s = document.createElement("script");
      s.textContent = "window.__qmInlineRan = true";
      document.head.append(s);
      let evalResult;
      try { evalResult = String(eval("6 * 7")); } catch (e) { evalResult = e.name; }
    `);
    assert.equal(verdict.inlineRan, false);
    assert.equal(verdict.evalResult, "EvalError");
    // WebKit names the inline script's directive "script-src-elem", the eval's "script-src".
    assert.equal(verdict.violations.length, 2);
    for (const d of verdict.violations) assert.match(d, /^script-src/);
  });

  it("cannot navigate or open a window off the app scheme", async () => {
    const offSite = `${mock.baseUrl}/off-site`;
    const after = await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__qmStillHere = true;
       const opened = window.open(arguments[0]);
       location.href = arguments[0];
       const report = () => done({ href: location.href, still: window.__qmStillHere === true, opened: opened !== null });
       setTimeout(report, 500);`,
      [offSite],
    );
    assert.deepEqual(after, { href: "qm://localhost/tray", still: true, opened: false });
    assert.equal(await session.url(), "qm://localhost/tray");
    assert.deepEqual(await mock.requests("/off-site"), []);
  });
});
