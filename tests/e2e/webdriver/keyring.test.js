// The real tray panel when the keyring that keeps the sign-in is out of reach: a session bus with
// no Secret Service at all, and the login collection locked while a refresh token is stored (its
// unlock prompt dismissed, then answered once the member chose to try again).
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir, userInfo } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, afterEach, before, describe, it } from "node:test";

import { Agent, MockService, missingDesktop } from "./fixture.js";
import { waitFor, xpathLiteral } from "./webdriver.js";
import { visibleWindows } from "./x11.js";

const skip = missingDesktop();

const quiet = (command, args, input) => {
  try {
    return execFileSync(command, args, { encoding: "utf8", input, stdio: ["pipe", "pipe", "ignore"] });
  } catch {
    return "";
  }
};
/** A method call on the Secret Service's object at `path`. */
const secrets = (path, method, ...args) =>
  quiet("gdbus", ["call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", path, "--method", method, ...args]);
/** Locks the login collection as a screen locker does. */
const lock = () =>
  secrets("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']");
/** The keyring's unlock prompts on screen. */
const prompts = () => visibleWindows("--class", "gcr-prompter");
/** The prompt takes the keyboard when it shows. */
const answer = (window, ...keys) => {
  quiet("xdotool", ["windowfocus", "--sync", window]);
  quiet("xdotool", keys);
};

const isLocked = () =>
  /true/.test(
    secrets("/org/freedesktop/secrets/collection/login", "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked"),
  );
/**
 * Unlocks the login collection the way a member does: a write into it asks for the password,
 * which is typed into the prompt. The later test files of the suite share this keyring.
 */
async function unlockLogin() {
  if (!isLocked()) return;
  const write = spawn("secret-tool", ["store", "--label=qm-unlock", "service", "qm-unlock"], { stdio: ["pipe", "ignore", "ignore"] });
  write.stdin.end("x");
  const prompt = await waitFor(() => prompts()[0] ?? null, { timeoutMs: 20000, what: "the unlock prompt" });
  answer(prompt, "type", "qm-test");
  answer(prompt, "key", "Return");
  await new Promise((resolve) => write.once("exit", resolve));
  quiet("secret-tool", ["clear", "service", "qm-unlock"]);
}

/** A session bus without any service to start: no Secret Service provider at all. */
async function bareBus() {
  const dir = mkdtempSync(join(tmpdir(), "qm-bare-bus-"));
  const config = join(dir, "bus.conf");
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${dir}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>`,
  );
  const proc = spawn("dbus-daemon", [`--config-file=${config}`, "--nofork", "--print-address=1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const address = await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).once("line", resolve);
    proc.once("exit", () => reject(new Error("dbus-daemon ended")));
  });
  return {
    address,
    stop() {
      proc.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

describe("the tray panel with the keyring out of reach", { skip: skip ?? false }, () => {
  let mock;
  let agent;
  let bus;

  // The element whose own text is `text`, once it shows.
  const shown = (text) =>
    agent.session.waitForElement(() => agent.session.xpath(`//*[normalize-space(text())=${xpathLiteral(text)}]`), {
      what: `"${text}"`,
      timeoutMs: 20000,
    });
  const pageText = () => agent.session.execute("return document.body.innerText");
  const openTray = async () => {
    await agent.session.switchToWindowByUrl((url) => new URL(url).pathname === "/tray");
  };

  before(async () => {
    mock = await MockService.start();
  });
  afterEach(async () => {
    await agent?.stop();
    agent = undefined;
    bus?.stop();
    bus = undefined;
    for (const w of prompts()) answer(w, "key", "Escape");
    await waitFor(() => prompts().length === 0 || null, { what: "the prompts to go" });
    await unlockLogin();
    quiet("secret-tool", ["clear", "service", "app.quillmarsh.agent", "account", userInfo().username]);
  });
  after(async () => {
    await mock?.stop();
  });

  it("without any Secret Service says what is missing instead of loading for ever, and offers a retry", async () => {
    bus = await bareBus();
    agent = await Agent.start({ mock, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    await openTray();
    await shown("No keyring found");
    await shown("Try again");
    const text = await pageText();
    assert.match(text, /none is running/);
    assert.doesNotMatch(text, /Loading…|org\.freedesktop|Sign in/i);
    // Trying again while nothing changed keeps the explanation.
    await (await agent.session.byName("Try again")).click();
    await shown("No keyring found");
  });

  it("locked with a token stored shows the lock, not the sign-in form; a dismissed prompt comes back only on a retry", async () => {
    quiet("secret-tool", ["store", "--label=qm", "xdg:schema", "app.quillmarsh.agent.Credential", "service", "app.quillmarsh.agent", "account", userInfo().username], "refresh-1");
    lock();
    agent = await Agent.start({ mock });
    await openTray();
    await shown("Keyring locked");
    assert.doesNotMatch(await pageText(), /Sign in|Loading…/i);

    const first = await waitFor(() => prompts()[0] ?? null, { timeoutMs: 20000, what: "the unlock prompt" });
    answer(first, "key", "Escape");
    await waitFor(() => prompts().length === 0 || null, { what: "the prompt to go" });
    // The panel checks again every few seconds; none of those checks asks the member again.
    const checked = Date.now();
    await waitFor(async () => (Date.now() - checked > 12000 ? true : null), { timeoutMs: 20000, intervalMs: 500 });
    assert.deepEqual(prompts(), [], "the agent asked again by itself");
    assert.match(await pageText(), /Keyring locked/i);

    await (await agent.session.byName("Try again")).click();
    const again = await waitFor(() => prompts()[0] ?? null, { timeoutMs: 20000, what: "the prompt after the retry" });
    answer(again, "type", "qm-test");
    answer(again, "key", "Return");
    // Unlocked: the stored session is read, and as no team was ever paired the form shows.
    await shown("Sign in");
    assert.doesNotMatch(await pageText(), /Keyring locked/i);
  });
});
