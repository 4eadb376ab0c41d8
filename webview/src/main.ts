import { mount } from "svelte";
import App from "./App.svelte";
import "./app.css";
import { platformOf, suppressBrowserHabits } from "./lib/rules/platform";
import { startUpdater } from "./lib/state/updater.svelte";

document.documentElement.dataset.platform = platformOf(navigator.userAgent);
suppressBrowserHabits(window);

const target = document.getElementById("app");
if (!target) throw new Error("the page document has no #app element");
mount(App, { target });

// Only the tray panel, which exists for the whole run, polls for updates.
if (location.pathname.startsWith("/tray")) startUpdater();
