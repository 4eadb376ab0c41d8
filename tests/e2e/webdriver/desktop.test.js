// What the real agent hands the desktop: a program it opens gets the member's environment, an
// export reaches the download folder whole under a name of its own or is reported failed with
// nothing left behind (on a file system too small for it), and a notification server that never
// answers holds none of the windows.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { Agent, MockService, TrayHost, missingDesktop } from "./fixture.js";
import { waitFor } from "./webdriver.js";

const skip = missingDesktop();

// A command invoked from the page `session` is on: { ok: value } or { err: text }.
const invokeIn = (session, cmd, args) =>
  session.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.__QM_INTERNALS__.invoke(arguments[0], arguments[1])
       .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: String(e) }));`,
    [cmd, args],
  );

describe("what the agent hands the desktop", { skip: skip ?? false }, () => {
  let mock;
  let host;
  let agent;
  let session;
  let downloads;
  let mounted = false;

  before(async () => {
    host = await TrayHost.start();
    mock = await MockService.start();
    agent = await Agent.start({ mock, env: { QUILLMARSH_LOG: "warn", NO_COLOR: "1", QM_MEMBER_SETTING: "kept" } });
    session = agent.session;
    await host.waitForItem();
    await session.switchToWindowByUrl((url) => new URL(url).pathname === "/tray");
  });

  // Before the agent's folders go: a file system still mounted there cannot be removed.
  const unmount = () => {
    if (mounted) execFileSync("umount", [downloads]);
    mounted = false;
  };

  after(async () => {
    unmount();
    await agent?.stop();
    await mock?.stop();
    await host?.stop();
  });

  const invoke = (cmd, args) => invokeIn(session, cmd, args);

  it("a program it opens gets the member's environment, without the agent's WebKit settings", async () => {
    // The default handler of web links, under the test's own data and configuration folders, is
    // a script that writes down the environment it was started with.
    const out = join(agent.root, "launched.env");
    const handler = join(agent.root, "handler.sh");
    writeFileSync(handler, `#!/bin/sh\nenv > "${out}.part" && mv "${out}.part" "${out}"\n`);
    chmodSync(handler, 0o755);
    mkdirSync(join(agent.root, "data", "applications"), { recursive: true });
    writeFileSync(
      join(agent.root, "data", "applications", "qm-test-browser.desktop"),
      `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${handler} %u\n` +
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n",
    );
    mkdirSync(join(agent.root, "config"), { recursive: true });
    writeFileSync(
      join(agent.root, "config", "mimeapps.list"),
      "[Default Applications]\nx-scheme-handler/https=qm-test-browser.desktop\nx-scheme-handler/http=qm-test-browser.desktop\n",
    );

    assert.deepEqual(await invoke("open_url", { url: "https://issues.example.test/ENG-1" }), { ok: null });
    const text = await waitFor(() => (existsSync(out) ? readFileSync(out, "utf8") : null), {
      timeoutMs: 20000,
      what: "the opened program's environment",
    });
    const env = new Map(
      text
        .split("\n")
        .filter((l) => l.includes("="))
        .map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]),
    );
    for (const name of ["Malloc", "JSC_numberOfGCMarkers", "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "WEBKIT_INSPECTOR_SERVER"]) {
      assert.equal(env.get(name), undefined, `${name} reached the opened program`);
    }
    assert.equal(env.get("QM_MEMBER_SETTING"), "kept");
    assert.equal(env.get("HOME"), join(agent.root, "home"));
  });

  it("an export is kept whole under a name of its own, or reported failed with nothing left", async (t) => {
    downloads = join(agent.root, "home", "Downloads");
    mkdirSync(downloads, { recursive: true });
    try {
      execFileSync("mount", ["-t", "tmpfs", "-o", "size=64k,mode=700", "tmpfs", downloads], { stdio: "ignore" });
      mounted = true;
    } catch {
      t.skip("mounting a small file system over the download folder needs root");
      return;
    }
    t.after(unmount);
    const files = () => readdirSync(downloads).sort();
    const told = async (from) => (await host.notifications()).slice(from);
    // A file made by the page, offered the way the audit view offers its export.
    const save = (name, fill, count) =>
      session.execute(
        `const a = document.createElement("a");
         a.href = URL.createObjectURL(new Blob([arguments[1].repeat(arguments[2])], { type: "application/json" }));
         a.download = arguments[0];
         document.body.append(a); a.click(); a.remove();`,
        [name, fill, count],
      );

    // A megabyte on a 64 KiB file system: told it failed, and no partial file stays.
    let seen = (await host.notifications()).length;
    await save("big.json", "x", 1 << 20);
    const failed = await waitFor(async () => ((await told(seen)).length ? told(seen) : null), {
      timeoutMs: 20000,
      what: "the notice about the export that did not fit",
    });
    assert.equal(failed[0].summary, "Download failed");
    assert.ok(failed[0].body.startsWith("big.json \u2014 "), failed[0].body);
    assert.deepEqual(files(), []);

    // Ten exports of one name at once: ten files, each whole.
    seen = (await host.notifications()).length;
    for (let i = 0; i < 10; i++) await save("same.json", String(i), 300);
    await waitFor(async () => ((await told(seen)).length >= 10 || null), { timeoutMs: 20000, what: "ten notices" });
    const expected = ["same.json", ...Array.from({ length: 9 }, (_, i) => `same (${i + 1}).json`)].sort();
    assert.deepEqual(files(), expected);
    const contents = files().map((f) => readFileSync(join(downloads, f), "utf8"));
    assert.deepEqual(contents.sort(), Array.from({ length: 10 }, (_, i) => String(i).repeat(300)));
    const notices = await told(seen);
    assert.deepEqual(
      notices.map((n) => n.summary),
      Array(10).fill("Download saved"),
    );
    assert.deepEqual(notices.map((n) => n.body).sort(), expected.map((f) => `${f} \u2014 ${downloads}`).sort());

    // A name longer than the file system allows is shortened, keeping its extension.
    seen = (await host.notifications()).length;
    await save(`${"n".repeat(300)}.json`, "y", 10);
    const short = `${"n".repeat(250)}.json`;
    await waitFor(async () => ((await told(seen)).length || null), { timeoutMs: 20000, what: "its notice" });
    assert.deepEqual(await told(seen), [{ summary: "Download saved", body: `${short} \u2014 ${downloads}` }]);
    assert.equal(readFileSync(join(downloads, short), "utf8"), "y".repeat(10));
    assert.equal(files().length, 11);
  });

  it("a notification server that never answers holds none of the windows", async () => {
    await host.holdNotifications(true);
    const seen = (await host.notifications()).length;
    // Answered at once, while the server sits on the notification.
    assert.deepEqual(await invoke("notify_update_ready", { title: "Update ready", body: "held" }), { ok: null });
    await waitFor(async () => ((await host.notifications()).length > seen || null), {
      what: "the notification to reach the server",
    });
    // The windows' loop goes on: a page's command and the tray menu over D-Bus are answered.
    assert.deepEqual(await invoke("is_tray_detached", {}), { ok: false });
    assert.ok((await host.menuLabels()).length > 0);
    assert.deepEqual(await invoke("is_tray_detached", {}), { ok: false });
    // The agent was still waiting for the answer, not given up on it: the server lets go now.
    assert.equal(await host.holdNotifications(false), 1);
    await agent.stop();
    const output = agent.output;
    agent = null;
    assert.equal(output.includes("update-ready notification failed"), false, output);
  });
});

// A machine with a browser but no default handler of web links: the agent opens a link with the
// desktop's opener, and where that finds nothing, with the member's $BROWSER; the page is told of a
// failure only when nothing could be started. The programs are scripts on the agent's PATH that
// write down what they were started with.
describe("links without a default handler", { skip: skip ?? false }, () => {
  let mock;
  let agent;
  let session;
  let bin;
  let record;

  before(async () => {
    bin = mkdtempSync(join(tmpdir(), "qm-opener-bin-"));
    record = mkdtempSync(join(tmpdir(), "qm-opener-record-"));
    // Each run decides whether it fails before it records its arguments: the test makes the
    // next run fail once it has seen the last one's record.
    const recorder = (name, fails) =>
      "#!/bin/sh\ncode=0\n" +
      (fails ? `[ -e "${record}/${name}.fails" ] && code=3\n` : "") +
      `printf '%s\\n' "$@" > "${record}/${name}.part"\n/bin/mv "${record}/${name}.part" "${record}/${name}.$$"\nexit $code\n`;
    writeFileSync(join(bin, "xdg-open"), recorder("xdg-open", true));
    writeFileSync(join(bin, "qm-fake-browser"), recorder("browser", false));
    for (const name of ["xdg-open", "qm-fake-browser"]) chmodSync(join(bin, name), 0o755);
    const empty = join(record, "no-handlers");
    mkdirSync(empty);
    mock = await MockService.start();
    agent = await Agent.start({
      mock,
      env: {
        // Nothing registered for web links anywhere GIO looks (the settings' schemas still
        // found); only the scripts on the PATH.
        PATH: bin,
        XDG_DATA_DIRS: empty,
        XDG_CONFIG_DIRS: empty,
        GSETTINGS_SCHEMA_DIR: "/usr/share/glib-2.0/schemas",
        BROWSER: "qm-missing-browser:qm-fake-browser --new-window %s",
      },
    });
    session = agent.session;
    await session.switchToWindowByUrl((url) => new URL(url).pathname === "/tray");
  });

  after(async () => {
    await agent?.stop();
    await mock?.stop();
    for (const dir of [bin, record]) if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const invoke = (cmd, args) => invokeIn(session, cmd, args);
  // The argument lists each program was started with, by program.
  const started = () => {
    const out = {};
    for (const file of readdirSync(record).filter((f) => /\.\d+$/.test(f))) {
      const name = file.slice(0, file.lastIndexOf("."));
      (out[name] ??= []).push(readFileSync(join(record, file), "utf8").split("\n").slice(0, -1));
    }
    return out;
  };
  const count = (runs) => Object.values(runs).reduce((n, list) => n + list.length, 0);

  it("opens with xdg-open, then $BROWSER when xdg-open finds nothing, and fails only when nothing starts", async () => {
    const first = "https://issues.example.test/ENG-1";
    assert.deepEqual(await invoke("open_url", { url: first }), { ok: null });
    let runs = await waitFor(() => (count(started()) >= 1 ? started() : null), { timeoutMs: 20000, what: "xdg-open to be started" });
    assert.deepEqual(runs, { "xdg-open": [[first]] });

    // xdg-open without a browser of its own to start: the member's $BROWSER, its missing first
    // command skipped, the link where its "%s" stands.
    writeFileSync(join(record, "xdg-open.fails"), "");
    const second = "https://issues.example.test/ENG-2";
    assert.deepEqual(await invoke("open_url", { url: second }), { ok: null });
    runs = await waitFor(() => (count(started()) >= 3 ? started() : null), { timeoutMs: 20000, what: "the browser to be started" });
    assert.deepEqual(runs, { "xdg-open": [[first], [second]], browser: [["--new-window", second]] });

    // Nothing left that starts: the failure reaches the page.
    for (const name of ["xdg-open", "qm-fake-browser"]) rmSync(join(bin, name));
    const failed = await invoke("open_url", { url: "https://issues.example.test/ENG-3" });
    assert.ok(failed.err, JSON.stringify(failed));
    assert.equal(count(started()), 3);
  });
});
