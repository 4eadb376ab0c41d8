// The team channel for the benchmark: the test realtime service on the one plain-HTTP realtime
// address the agent's pages admit (localhost:3000), pushing teammates' presence changes at a rate
// the benchmark sets. Prints "listening" once ready; then reads lines from stdin:
//   joined            answers how many connections have the team's channel joined
//   rate N TEAMMATES  N presence changes a second (0 stops), each to one of u2..u<TEAMMATES+1>;
//                     answers "rate N"
//   sent              answers how many changes went out so far
import { createInterface } from "node:readline";
import { startRealtimeService } from "../../tests/tools/realtime/realtime_service.mjs";

const topic = "realtime:team:team-1";
const service = await startRealtimeService({ host: "127.0.0.1", port: 3000 });
let timer = null;
let sent = 0;
process.stdout.write("listening\n");

createInterface({ input: process.stdin }).on("line", (line) => {
  const [cmd, a, b] = line.trim().split(/\s+/);
  if (cmd === "joined") {
    const joined = [...service.hub.conns].filter((c) => c.topics.has(topic)).length;
    process.stdout.write(`${joined}\n`);
  } else if (cmd === "sent") {
    process.stdout.write(`${sent}\n`);
  } else if (cmd === "rate") {
    clearInterval(timer);
    const rate = Number(a), teammates = Number(b);
    if (rate > 0) {
      // Whole ticks of 10 ms carry the changes that fall due, so high rates keep their pace.
      const started = Date.now();
      let due = 0;
      timer = setInterval(() => {
        const owed = Math.floor(((Date.now() - started) * rate) / 1000);
        for (; due < owed; due++, sent++) {
          const id = `u${2 + (sent % teammates)}`;
          // Every change is one: each pass over the team turns it away, the next back online.
          const status = Math.floor(sent / teammates) % 2 ? "online" : "away";
          service.hub.broadcast(topic, "presence_changed", { user_id: id, status, away_reason: null });
        }
      }, 10);
    }
    process.stdout.write(`rate ${rate}\n`);
  }
}).on("close", () => service.close().then(() => process.exit(0)));
