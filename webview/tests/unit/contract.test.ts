// The pages against the core's contract (src/lib/bridge/ipc.generated.ts, printed by the native
// tool qm-contract from the dispatcher's rows, the records' field tables, the event table and the
// shell's served commands; a native test keeps it current). `invoke` and `listen` are typed by
// it, so the type check (svelte-check) refuses a call the core would refuse: the lines marked
// below fail that check when a refusal stops being one.
import { describe, expect, it } from "vitest";
import { emit, getCurrentWindow, invoke, listen } from "../../src/lib/bridge/shell";
import { limits, pagePolicy, shellCommands } from "../../src/lib/bridge/ipc.generated";
import { AWAY_REASON_MAX } from "../../src/lib/rules/presence";

// Never called: only type-checked.
export function refusedByTheTypeCheck(): void {
  // @ts-expect-error: a command the core does not have
  void invoke("selct_task", { externalTaskId: "t" });
  // @ts-expect-error: a key the command does not read
  void invoke("select_task", { externalTaskID: "t" });
  // @ts-expect-error: a required key left out
  void invoke("select_task", {});
  // @ts-expect-error: arguments left out of a command with a required key
  void invoke("select_task");
  // @ts-expect-error: a key of the wrong type
  void invoke("set_online", { online: "yes" });
  // @ts-expect-error: a key for a command without arguments
  void invoke("unpause_task", { now: true });
  // @ts-expect-error: an event neither the core nor a page sends
  void listen("qm:nobody-sends", () => {});
  // @ts-expect-error: a window command the shell does not serve
  void getCurrentWindow().close();
  // @ts-expect-error: a core event is not the pages' to send
  void emit("qm:online-changed");
  // Optional keys may be left out, and the answer has the command's type.
  void invoke("clear_task");
  void invoke("is_signed_in").then((signedIn: boolean) => signedIn);
  void listen("qm:online-changed", (e) => e.payload.online satisfies boolean);
}

describe("the pages' contract with the core", () => {
  it("lists the window commands the shell serves, not every granted one", () => {
    expect(shellCommands).toContain("plugin:window|set_size");
    // Granted to the windows, served by nothing.
    expect(shellCommands).not.toContain("plugin:window|close");
  });

  it("carries the limits and the policy the pages share with the core", () => {
    expect(AWAY_REASON_MAX).toBe(limits.awayReasonChars);
    expect(limits.tooLarge).toContain(String(limits.maxMessageBytes));
    expect(pagePolicy).toMatch(/^default-src 'self';/);
  });
});
