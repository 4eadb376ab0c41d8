// What one change of the member's presence puts on the team channel, in the tray.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { RealtimeHub } from "../../../tests/tools/realtime/realtime_service.mjs";
import { suite, until } from "./harness.mjs";
import { NOW, realtimeBootstrap, signedIn } from "./fixtures.mjs";

let s;
before(async () => (s = await suite()));
after(() => s.close());

const statuses = (hub) => hub.framesOf("presence").map((f) => f.payload.payload.status);

describe("presence published by the tray", () => {
  it("one press of a quick action puts one presence frame on the channel", async () => {
    const hub = new RealtimeHub();
    const fake = await s.open({
      path: "/tray",
      clock: { time: NOW },
      beforeLoad: (page) => hub.route(page),
      answers: signedIn({ get_realtime_bootstrap: realtimeBootstrap() }),
    });
    const { page } = fake;
    await hub.waitForFrame("presence");
    await page.getByRole("button", { name: "Focus mode" }).click();
    // The meeting press is the barrier: every frame the focus press sent is on the socket before it.
    await page.getByRole("button", { name: "In meeting" }).click();
    await until(() => assert.equal(statuses(hub).at(-1), "meeting"));
    const all = statuses(hub);
    assert.deepEqual(all.slice(all.indexOf("focus")), ["focus", "meeting"], `frames: ${all.join(", ")}`);
    await page.context().close();
  });
});
