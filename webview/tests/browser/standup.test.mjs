import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { NOW, bootstrap, signedIn } from "./fixtures.mjs";
import { fail, hold, suite, until } from "./harness.mjs";

let s;
before(async () => (s = await suite()));
after(() => s.close());

const SAVED = { yesterday: "Shipped the form", today: "Tests", blockers: "" };

async function openStandup(answers, options = {}) {
  const fake = await s.open({ answers: signedIn(answers), ...options });
  await fake.page.getByRole("button", { name: "Standup" }).click();
  const dialog = fake.page.getByRole("dialog", { name: "Standup" });
  await dialog.waitFor();
  return { fake, page: fake.page, dialog };
}

const fields = (dialog) =>
  Promise.all(
    ["What did you do yesterday?", "What will you do today?", "Any blockers?"].map((l) => dialog.getByLabel(l).inputValue()),
  );

describe("stand-up overlay", () => {
  it("fills the fields from a saved stand-up; saving sends them as typed and an edit undoes Saved", async () => {
    const { fake, dialog } = await openStandup({
      fetch_standup: { day: "2026-03-02", saved: SAVED, suggestion: "Reviewed two PRs" },
      save_standup: hold(),
    });
    await dialog.getByRole("button", { name: "Suggest from yesterday" }).waitFor();
    assert.deepEqual(await fields(dialog), ["Shipped the form", "Tests", ""]);
    await dialog.getByLabel("What will you do today?").fill("  Tests  ");
    await dialog.getByRole("button", { name: "Save standup" }).click();
    await dialog.getByRole("button", { name: "Saving…" }).waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Saving…" }).isDisabled(), true);
    assert.deepEqual(fake.callsOf("save_standup")[0].args, { yesterday: "Shipped the form", today: "  Tests  ", blockers: "" });
    fake.release("save_standup", null);
    await dialog.getByRole("button", { name: "Saved" }).waitFor();
    await dialog.getByLabel("Any blockers?").pressSequentially("x");
    await dialog.getByRole("button", { name: "Save standup" }).waitFor();
    await dialog.getByRole("button", { name: "Suggest from yesterday" }).click();
    assert.equal(await dialog.getByLabel("What did you do yesterday?").inputValue(), "Reviewed two PRs");
    await fake.page.context().close();
  });

  it("without a saved stand-up, yesterday holds the suggestion; no suggestion, no link", async () => {
    const first = await openStandup({ fetch_standup: { day: "d", saved: null, suggestion: "Reviewed two PRs" } });
    assert.deepEqual(await fields(first.dialog), ["Reviewed two PRs", "", ""]);
    await first.page.context().close();
    const second = await openStandup({ fetch_standup: { day: "d", saved: null, suggestion: "" } });
    await second.dialog.getByLabel("What did you do yesterday?").waitFor();
    assert.equal(await second.dialog.getByRole("button", { name: "Suggest from yesterday" }).count(), 0);
    await second.page.context().close();
  });

  it("reopening fetches again over unsaved edits; a failed fetch or save keeps the fields and shows the text", async () => {
    let answer = { day: "d", saved: SAVED, suggestion: "" };
    const { fake, page, dialog } = await openStandup({
      fetch_standup: () => answer,
      save_standup: fail("standup service down"),
    });
    await dialog.getByLabel("What will you do today?").fill("unsaved");
    await dialog.getByRole("button", { name: "Back" }).click();
    await page.getByRole("button", { name: "Standup" }).click();
    await fake.waitForCall("fetch_standup", 2);
    await until(async () => assert.equal(await dialog.getByLabel("What will you do today?").inputValue(), "Tests"));

    await dialog.getByLabel("What will you do today?").fill("kept");
    await dialog.getByRole("button", { name: "Save standup" }).click();
    await dialog.getByRole("alert").filter({ hasText: "standup service down" }).waitFor();
    assert.equal(await dialog.getByLabel("What will you do today?").inputValue(), "kept");

    answer = fail("fetch refused");
    await dialog.getByRole("button", { name: "Back" }).click();
    await page.getByRole("button", { name: "Standup" }).click();
    await dialog.getByRole("alert").filter({ hasText: "fetch refused" }).waitFor();
    assert.deepEqual(await fields(dialog), ["Shipped the form", "kept", ""]);
    await page.context().close();
  });

  it("stays open over the sign-in panel when the session ends", async () => {
    let n = 0;
    const { fake, page, dialog } = await openStandup(
      {
        fetch_standup: { day: "d", saved: SAVED, suggestion: "" },
        fetch_bootstrap: () => (++n === 1 ? bootstrap() : fail("session_expired")),
      },
      { clock: { time: NOW } },
    );
    await dialog.getByLabel("What did you do yesterday?").waitFor();
    await page.clock.runFor(60_000);
    await fake.waitForCall("fetch_bootstrap", 2);
    await page.getByRole("heading", { name: "Sign in", includeHidden: true }).waitFor({ state: "attached" });
    assert.equal(await dialog.isVisible(), true);
    assert.deepEqual(await fields(dialog), ["Shipped the form", "Tests", ""]);
    await page.context().close();
  });
});

