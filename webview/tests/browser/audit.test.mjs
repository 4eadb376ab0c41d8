import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { after, before, describe, it } from "node:test";
import { UA, fail, hold, suite } from "./harness.mjs";

let s;
before(async () => (s = await suite()));
after(() => s.close());

/** The table's body rows as the member reads them: one list of cell texts per row. */
const bodyRows = (page) =>
  page
    .getByRole("table")
    .getByRole("row")
    .evaluateAll((rows) => rows.slice(1).map((r) => [...r.cells].map((c) => c.textContent.trim())));

const rowsOf = (n) =>
  Array.from({ length: n }, (_, i) => ({
    event_type: i % 2 ? "heartbeat_sent" : "task_selected",
    created_at: `2026-03-01 ${String(23 - Math.floor(i / 60) % 24).padStart(2, "0")}:${String(59 - (i % 60)).padStart(2, "0")}:00`,
  }));

describe("audit view", () => {
  it("shows the log newest first as received, in the computer's time zone and the page's locale", async () => {
    const rows = [
      { event_type: "task_selected", created_at: "2026-03-01 13:05:09" },
      { event_type: "<b>heartbeat_sent</b>", created_at: "2026-02-28 23:59:59" },
    ];
    // Moscow is three hours ahead of UTC all year.
    const fake = await s.open({ path: "/audit", timezoneId: "Europe/Moscow", languages: ["en-US"], answers: { recent_audit: rows } });
    const page = fake.page;
    await page.getByRole("heading", { name: "Local audit log" }).waitFor();
    await page.getByRole("cell", { name: "task_selected" }).waitFor();
    assert.deepEqual(await page.getByRole("columnheader").allTextContents(), ["Type", "When"]);
    assert.deepEqual(await bodyRows(page), [
      ["task_selected", "3/1/2026, 4:05:09 PM"],
      // A type is shown as text, never read as markup; the day turns over with the zone.
      ["<b>heartbeat_sent</b>", "3/1/2026, 2:59:59 AM"],
    ]);
    await page.getByText("These are aggregate counts of outbound messages your agent sent. We never log raw activity content here.").waitFor();
    assert.deepEqual(
      fake.commands().map((c) => c.cmd),
      ["recent_audit"],
    );
    await page.context().close();
  });

  it("Portuguese texts and date format", async () => {
    const fake = await s.open({
      path: "/audit",
      timezoneId: "America/Sao_Paulo",
      localStorage: { NEXT_LOCALE: "pt-BR" },
      answers: { recent_audit: [{ event_type: "task_selected", created_at: "2026-03-01 13:05:09" }] },
    });
    const page = fake.page;
    await page.getByRole("heading", { name: "Registro de auditoria local" }).waitFor();
    await page.getByRole("button", { name: "Exportar JSON" }).waitFor();
    await page.getByRole("cell", { name: "task_selected" }).waitFor();
    assert.deepEqual(await page.getByRole("columnheader").allTextContents(), ["Tipo", "Quando"]);
    assert.deepEqual(await bodyRows(page), [["task_selected", "01/03/2026, 10:05:09"]]);
    await page.context().close();
  });

  it("an empty log shows one row over both columns and exports []", async () => {
    const now = Date.UTC(2026, 4, 1, 10, 0, 0);
    const fake = await s.open({ path: "/audit", answers: { recent_audit: [], export_audit_json: "[]" } });
    const page = fake.page;
    await fake.waitForCall("recent_audit");
    await page.clock.setFixedTime(now);
    const empty = page.getByRole("cell", { name: "No events yet." });
    await empty.waitFor();
    assert.equal(await empty.getAttribute("colspan"), "2");
    assert.equal((await bodyRows(page)).length, 1);

    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export JSON" }).click()]);
    assert.equal(download.suggestedFilename(), `quillmarsh-audit-${now}.json`);
    assert.equal(await readFile(await download.path(), "utf8"), "[]");
    // The export does not reload the table.
    assert.deepEqual(
      fake.commands().map((c) => c.cmd),
      ["recent_audit", "export_audit_json"],
    );
    await page.context().close();
  });

  it("exports the native text unchanged", async () => {
    const text = '[\n  {\n    "event_type": "task_selected",\n    "created_at": "2026-03-01 13:05:09"\n  }\n]';
    const fake = await s.open({ path: "/audit", answers: { recent_audit: [], export_audit_json: text } });
    const page = fake.page;
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export JSON" }).click()]);
    assert.match(download.suggestedFilename(), /^quillmarsh-audit-\d{13}\.json$/);
    assert.equal(await readFile(await download.path(), "utf8"), text);
    await page.context().close();
  });

  it("a failed load leaves the empty row and the error, which a later good export keeps", async () => {
    const fake = await s.open({ path: "/audit", answers: { recent_audit: fail("database is locked"), export_audit_json: "[]" } });
    const page = fake.page;
    await page.getByText("database is locked", { exact: true }).waitFor();
    await page.getByRole("cell", { name: "No events yet." }).waitFor();
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Export JSON" }).click()]);
    assert.equal(await readFile(await download.path(), "utf8"), "[]");
    await page.getByText("database is locked", { exact: true }).waitFor();
    await page.context().close();
  });

  it("a failed export shows its text and offers no file", async () => {
    const fake = await s.open({ path: "/audit", answers: { recent_audit: rowsOf(3), export_audit_json: fail("disk I/O error") } });
    const page = fake.page;
    const downloads = [];
    page.on("download", (d) => downloads.push(d));
    await page.getByRole("button", { name: "Export JSON" }).click();
    await page.getByText("disk I/O error", { exact: true }).waitFor();
    assert.equal((await bodyRows(page)).length, 3);
    await fake.settle();
    assert.deepEqual(downloads, []);
    await page.context().close();
  });

  it("shows nothing but the empty row while the load is pending", async () => {
    const fake = await s.open({ path: "/audit", answers: { recent_audit: hold() } });
    const page = fake.page;
    await fake.waitForCall("recent_audit");
    await page.getByRole("cell", { name: "No events yet." }).waitFor();
    fake.release("recent_audit", rowsOf(2));
    await page.getByRole("cell", { name: "heartbeat_sent" }).waitFor();
    assert.equal((await bodyRows(page)).length, 2);
    await page.context().close();
  });

  it("rows below the window's edge are reached with the wheel", async () => {
    const fake = await s.open({ path: "/audit", viewport: { width: 480, height: 400 }, answers: { recent_audit: rowsOf(40) } });
    const page = fake.page;
    const last = page.getByRole("row").last();
    await page.getByRole("cell", { name: "heartbeat_sent" }).first().waitFor();
    assert.equal((await bodyRows(page)).length, 40);
    const below = await last.boundingBox();
    assert.ok(below.y > 400, `last row at ${below.y}`);
    await page.getByRole("table").hover();
    await page.mouse.wheel(0, 20000);
    await page.waitForFunction(() => {
      const rows = document.querySelectorAll("tr");
      const r = rows[rows.length - 1].getBoundingClientRect();
      return r.bottom <= innerHeight && r.top >= 0;
    });
    // The heading stays in place: only the table scrolls, not the frame.
    const heading = await page.getByRole("heading").boundingBox();
    assert.ok(heading.y > 0 && heading.y < 40, `heading at ${heading.y}`);
    await page.context().close();
  });

  for (const [platform, radius, border] of [
    ["windows", "12px", "1px"],
    ["linux", "12px", "1px"],
    ["macos", "0px", "0px"],
  ]) {
    it(`frames the view on ${platform}`, async () => {
      const fake = await s.open({ path: "/audit", userAgent: UA[platform] });
      const frame = fake.page.getByRole("main", { name: "Audit" }).locator("..");
      const style = await frame.evaluate((el) => {
        const cs = getComputedStyle(el);
        return [cs.borderTopLeftRadius, cs.borderTopWidth, cs.overflow, cs.height === `${innerHeight}px`];
      });
      assert.deepEqual(style, [radius, border, "hidden", true]);
      await fake.page.context().close();
    });
  }
});
