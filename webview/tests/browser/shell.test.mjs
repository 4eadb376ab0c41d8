import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { UA, suite } from "./harness.mjs";

let s;
before(async () => (s = await suite()));
after(() => s.close());

describe("page shell", () => {
  for (const [path, view] of [
    ["/tray", "Tray"],
    ["/trayfoo", "Tray"],
    ["/", "Tray"],
    ["/widget/compact", "WidgetCompact"],
    ["/widget/compact/extra/segments", "WidgetCompact"],
    ["/audit", "Audit"],
  ]) {
    it(`routes ${path} to ${view}`, async () => {
      const fake = await s.open({ path });
      await fake.page.getByRole("main", { name: view, includeHidden: true }).waitFor({ state: "attached" });
      assert.deepEqual(fake.errors, []);
      await fake.page.context().close();
    });
  }

  for (const [name, ua] of Object.entries(UA)) {
    it(`marks the platform ${name} from the user agent`, async () => {
      const fake = await s.open({ userAgent: ua });
      assert.equal(await fake.page.evaluate(() => document.documentElement.dataset.platform), name);
      await fake.page.context().close();
    });
  }

  it("runs under the content-security policy: inline scripts are refused", async () => {
    const fake = await s.open();
    const ran = await fake.page.evaluate(() => {
      const el = document.createElement("script");
      el.textContent = "window.__inlineRan = true";
      document.head.append(el);
      return window.__inlineRan === true;
    });
    assert.equal(ran, false);
    await fake.page.context().close();
  });

  it("the update poll starts in the tray window only", async () => {
    for (const [path, polls] of [
      ["/tray", true],
      ["/trayX", true],
      ["/widget/compact", false],
      ["/audit", false],
      ["/", false],
    ]) {
      const fake = await s.open({ path });
      await fake.settle();
      assert.equal(fake.callsOf("plugin:updater|check").length > 0, polls, path);
      await fake.page.context().close();
    }
  });

  it("a press in a drag region moves the window, a double press maximizes it; a marked-out control does neither", async () => {
    const fake = await s.open({ path: "/widget/compact" });
    await fake.page.evaluate(() => {
      const region = Object.assign(document.createElement("div"), { textContent: "region" });
      region.id = "test-region";
      region.dataset.qmDragRegion = "";
      region.style.cssText = "position: fixed; inset: 0 auto auto 0; z-index: 99999; padding: 8px; background: #fff";
      const control = Object.assign(document.createElement("button"), { textContent: "control" });
      control.dataset.qmDragRegion = "false";
      region.append(control);
      document.body.prepend(region);
    });
    const moves = ["plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"];
    await fake.page.getByRole("button", { name: "control" }).dblclick();
    await fake.page.locator("#test-region").dblclick({ position: { x: 2, y: 2 } });
    await fake.waitForCall("plugin:window|internal_toggle_maximize");
    assert.deepEqual(
      fake.calls.filter((c) => moves.includes(c.cmd)).map((c) => c.cmd),
      moves,
    );
    await fake.page.context().close();
  });
});

/**
 * Records, after the page's own listeners, whether each event of a type was cancelled. The page
 * registers its listeners on the window before any test code, so these run last.
 */
async function recordCancels(page, type) {
  await page.evaluate((t) => {
    window.__cancels = [];
    window.addEventListener(t, (e) => window.__cancels.push([e.target.tagName ?? "", e.defaultPrevented]));
  }, type);
  return () => page.evaluate(() => window.__cancels.splice(0));
}

/** A text field and a text area added to the page, standing in for a view's own. */
async function addFields(page) {
  await page.evaluate(() => {
    const input = Object.assign(document.createElement("input"), { value: "copy me", ariaLabel: "field" });
    const area = Object.assign(document.createElement("textarea"), { value: "drag me", ariaLabel: "area" });
    document.body.prepend(input, area);
  });
}

describe("suppressed browser habits", () => {
  it("no context menu outside text fields; the fields keep theirs", async () => {
    const fake = await s.open({ path: "/audit" });
    const page = fake.page;
    await addFields(page);
    const cancels = await recordCancels(page, "contextmenu");
    await page.getByRole("button", { name: "Export JSON" }).click({ button: "right" });
    await page.getByRole("heading", { name: "Local audit log" }).click({ button: "right" });
    await page.getByRole("textbox", { name: "field" }).click({ button: "right" });
    await page.getByRole("textbox", { name: "area" }).click({ button: "right" });
    assert.deepEqual(await cancels(), [
      ["BUTTON", true],
      ["H1", true],
      ["INPUT", false],
      ["TEXTAREA", false],
    ]);
    await page.context().close();
  });

  it("zoom keys are cancelled with Ctrl or Meta only", async () => {
    const fake = await s.open({ path: "/audit" });
    const page = fake.page;
    const cancels = await recordCancels(page, "keydown");
    const cases = [
      ["Control+Equal", true],
      ["Control+Shift+Equal", true],
      ["Control+Minus", true],
      ["Control+Digit0", true],
      ["Meta+Equal", true],
      ["Meta+Minus", true],
      ["Meta+Digit0", true],
      ["Control+NumpadAdd", true],
      ["Control+NumpadSubtract", true],
      ["Equal", false],
      ["Minus", false],
      ["Digit0", false],
      ["Control+Digit1", false],
      ["Alt+Equal", false],
    ];
    const seen = [];
    for (const [keys] of cases) {
      await page.keyboard.press(keys);
      // Only the last key of a chord counts; modifiers pressed on their own are not zoom keys.
      seen.push((await cancels()).at(-1)[1]);
    }
    assert.deepEqual(
      cases.map(([k], i) => [k, seen[i]]),
      cases,
    );
    await page.context().close();
  });

  it("the wheel zooms never, and scrolls without Ctrl or Meta", async () => {
    const fake = await s.open({ path: "/audit" });
    const page = fake.page;
    await page.getByRole("heading").hover();
    const cancels = await recordCancels(page, "wheel");
    for (const modifier of ["Control", "Meta", null]) {
      if (modifier) await page.keyboard.down(modifier);
      await page.mouse.wheel(0, 120);
      if (modifier) await page.keyboard.up(modifier);
    }
    await page.waitForFunction(() => window.__cancels.length === 3);
    assert.deepEqual(
      (await cancels()).map(([, cancelled]) => cancelled),
      [true, true, false],
    );
    await page.context().close();
  });

  // The tray's own logo sits in a drag region, where a press moves the window instead; this image
  // stands for any image outside one.
  it("an image cannot be dragged out; text in a field can", async () => {
    const fake = await s.open({ path: "/audit" });
    const page = fake.page;
    await addFields(page);
    await page.evaluate(() => {
      const img = Object.assign(document.createElement("img"), { src: "/brand/logo-white.png", alt: "brand" });
      img.width = 40;
      img.height = 40;
      document.body.prepend(img);
    });
    const cancels = await recordCancels(page, "dragstart");
    const logo = await page.getByRole("img", { name: "brand" }).boundingBox();
    await page.mouse.move(logo.x + logo.width / 2, logo.y + logo.height / 2);
    await page.mouse.down();
    await page.mouse.move(logo.x + 120, logo.y + 200, { steps: 8 });
    await page.mouse.up();
    await page.waitForFunction(() => window.__cancels.length === 1);
    // A selection inside a field starts a drag that the page lets through.
    const field = page.getByRole("textbox", { name: "area" });
    await field.selectText();
    const box = await field.boundingBox();
    await page.mouse.move(box.x + 12, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 60, box.y + 200, { steps: 8 });
    await page.mouse.up();
    await page.waitForFunction(() => window.__cancels.length === 2);
    assert.deepEqual(await cancels(), [
      ["IMG", true],
      ["TEXTAREA", false],
    ]);
    await page.context().close();
  });
});
