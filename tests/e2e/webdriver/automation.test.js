// Automation is off unless the agent is started with --automation: with the inspector server
// variable set but without the switch, a driver gets no session.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { Agent, MockService, listening, missingDesktop } from "./fixture.js";
import { createSession, waitFor } from "./webdriver.js";

describe("without --automation", { skip: missingDesktop() ?? false }, () => {
  let mock;
  let agent;

  before(async () => {
    mock = await MockService.start();
    agent = await Agent.start({ mock, automation: false });
  });

  after(async () => {
    await agent?.stop();
    await mock?.stop();
  });

  it("gives a WebDriver no session", async () => {
    // The agent's inspector server is up, so the driver reaches it; the session never starts.
    await waitFor(() => listening(agent.inspectorPort), { timeoutMs: 20000, what: "the inspector server" });
    await assert.rejects(createSession(agent.driverUrl, {}, { timeoutMs: 3000 }), /no answer within 3000 ms/);
  });
});
