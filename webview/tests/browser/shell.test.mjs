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
});
