// A placeholder page until the real views land: it proves the bridge works both ways.
import { getVersion, invoke, listen } from "./lib/shell.js";

const app = document.getElementById("app");

function row(label, id) {
  const div = document.createElement("div");
  div.className = "row";
  div.textContent = `${label}: `;
  const value = document.createElement("span");
  value.id = id;
  value.textContent = "…";
  div.append(value);
  app.append(div);
  return value;
}

const header = document.createElement("header");
header.textContent = "Quillmarsh";
header.setAttribute("data-qm-drag-region", "");
app.append(header);

const version = row("Version", "version");
const online = row("Online", "online");
const route = row("Route", "route");
route.textContent = location.pathname;

getVersion().then(
  (v) => { version.textContent = v; },
  (e) => { version.textContent = String(e); version.className = "error"; },
);

invoke("is_online").then(
  (v) => { online.textContent = String(v); },
  (e) => { online.textContent = String(e); online.className = "error"; },
);
listen("qm:online-changed", (e) => { online.textContent = String(e.payload?.online); });

const close = document.createElement("button");
close.textContent = "Close";
close.addEventListener("click", () => {
  const label = location.pathname.startsWith("/widget") ? "widget-compact" : "tray";
  invoke("hide_window", { label }).catch((e) => console.error(e));
});
app.append(close);
