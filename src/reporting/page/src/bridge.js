// Page side of the sentry bridge: the browser SDK reports only through the shell, never to the
// network. Envelopes and breadcrumbs go to the native client through two plugin commands.
import * as SentrySdk from "@sentry/browser";

// Names no real project; nothing is ever sent there because the transport below replaces the network.
const PLACEHOLDER_DSN = "https://00000000000000000000000000000000@bridge.invalid/0";
const IPC_HOSTS = ["ipc.localhost"];

let forwardingDisabled = false;

function invoke(cmd, args) {
  const internals = window.__QM_INTERNALS__;
  if (!internals) return Promise.reject("the shell bridge is not available");
  return internals.invoke(cmd, args);
}

function disableForwarding(error) {
  console.error("sentry bridge: forwarding stopped:", error);
  forwardingDisabled = true;
}

// The page's own IPC traffic never becomes a breadcrumb.
function isIpcUrl(url) {
  if (typeof url !== "string") return false;
  if (url.startsWith("ipc://")) return true;
  try {
    const u = new URL(url);
    return (u.protocol === "http:" || u.protocol === "https:") && IPC_HOSTS.includes(u.hostname);
  } catch (e) {
    return false;
  }
}

function bridgeTransport(options) {
  return SentrySdk.createTransport(options, async (request) => {
    if (!forwardingDisabled) {
      const body = request.body;
      const envelope = typeof body === "string" ? body : Array.from(body);
      await invoke("plugin:sentry|envelope", { envelope }).catch(disableForwarding);
    }
    // Always a success, so the SDK never backs off or retries.
    return { statusCode: 200 };
  });
}

SentrySdk.init({
  dsn: PLACEHOLDER_DSN,
  integrations: (defaults) => defaults.filter((integration) => integration.name !== "BrowserSession"),
  transport: bridgeTransport,
  beforeBreadcrumb(breadcrumb) {
    const url = breadcrumb && breadcrumb.data ? breadcrumb.data.url : undefined;
    if (!forwardingDisabled && !isIpcUrl(url)) {
      invoke("plugin:sentry|breadcrumb", { breadcrumb }).catch(disableForwarding);
    }
    return null;
  },
  debug: __DEBUG__,
});

window.Sentry = SentrySdk;
