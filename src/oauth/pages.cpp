// The two result pages the browser tab shows at the end of a provider sign-in. Static, no
// script; the error page receives the provider's message, HTML-escaped.
#include <string>
#include <string_view>

#include "oauth/oauth.h"

namespace qm::oauth {
namespace {

// The look both pages share; the accent glow comes from each page's --glow.
constexpr std::string_view kCardStyle = R"CSS(  :root { color-scheme: dark; }
  * { box-sizing: border-box; }
  html, body { margin: 0; height: 100%; }
  body {
    display: flex; align-items: center; justify-content: center; padding: 24px;
    background: #0c0e13;
    background-image: radial-gradient(600px circle at 50% 35%, var(--glow), transparent 70%);
    color: #eceef2; font: 14px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, Ubuntu, sans-serif;
  }
  .card {
    width: 100%; max-width: 440px; padding: 32px 28px 24px; text-align: center;
    background: rgba(255, 255, 255, 0.03); border: 1px solid rgba(255, 255, 255, 0.08); border-radius: 16px;
    box-shadow: 0 24px 64px rgba(0, 0, 0, 0.55), 0 2px 8px rgba(0, 0, 0, 0.4);
    animation: rise 360ms cubic-bezier(0.2, 0.8, 0.2, 1) both;
  }
  @keyframes rise { from { opacity: 0; transform: translateY(10px); } to { opacity: 1; transform: none; } }
  h1 { margin: 0 0 8px; font-size: 20px; font-weight: 600; }
  p { margin: 0; color: #b0b5c2; }
  hr { margin: 22px 0 14px; border: 0; border-top: 1px solid rgba(255, 255, 255, 0.08); }
  .hint { color: #797f8e; font-size: 13px; }
)CSS";

constexpr std::string_view kErrorPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillmarsh — Sign-in failed</title>
<style>
  :root { --glow: rgba(248, 113, 113, 0.10); }
{{CARD_STYLE}}
  .badge {
    width: 56px; height: 56px; margin: 0 auto 18px; border-radius: 50%;
    display: flex; align-items: center; justify-content: center;
    background: rgba(248, 113, 113, 0.14); border: 1px solid rgba(248, 113, 113, 0.35);
  }
  .badge svg { width: 24px; height: 24px; stroke: #f87171; stroke-width: 2.5; stroke-linecap: round; fill: none; }
  .detail {
    margin: 18px 0 0; padding: 10px 12px; text-align: left; white-space: pre-wrap; word-break: break-word;
    font: 12px/1.5 ui-monospace, SFMono-Regular, Menlo, Consolas, "DejaVu Sans Mono", monospace;
    color: #f87171; background: rgba(248, 113, 113, 0.08); border: 1px solid rgba(248, 113, 113, 0.25);
    border-radius: 8px;
  }
</style>
</head>
<body>
<main class="card" role="alert">
  <div class="badge" aria-hidden="true">
    <svg viewBox="0 0 24 24"><path d="M6 6l12 12"/><path d="M18 6L6 18"/></svg>
  </div>
  <h1>Sign-in failed</h1>
  <p>Something went wrong while completing the sign-in.</p>
  <pre class="detail">{{MESSAGE}}</pre>
  <hr>
  <p class="hint">Return to the Quillmarsh app to try again — this tab can close.</p>
</main>
</body>
</html>
)HTML";

constexpr std::string_view kSuccessPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillmarsh — Signed in</title>
<style>
  :root { --glow: rgba(1, 157, 185, 0.14); }
{{CARD_STYLE}}
  .badge {
    width: 56px; height: 56px; margin: 0 auto 18px; border-radius: 50%;
    display: flex; align-items: center; justify-content: center;
    background: linear-gradient(135deg, #019DB9, #2BBED4);
    box-shadow: 0 0 0 6px rgba(43, 190, 212, 0.12), 0 8px 28px rgba(1, 157, 185, 0.45);
  }
  .badge svg { width: 26px; height: 26px; stroke: #ffffff; stroke-width: 3; stroke-linecap: round;
    stroke-linejoin: round; fill: none; }
  .badge path { stroke-dasharray: 24; stroke-dashoffset: 24; animation: draw 420ms 240ms ease-out forwards; }
  @keyframes draw { to { stroke-dashoffset: 0; } }
  .wordmark { display: block; height: 18px; width: auto; margin: 20px auto 0; opacity: 0.78; }
  kbd {
    display: inline-block; min-width: 22px; padding: 1px 6px; margin-left: 4px;
    font: 12px/1.5 system-ui, sans-serif; color: #b0b5c2; background: rgba(255, 255, 255, 0.06);
    border: 1px solid rgba(255, 255, 255, 0.14); border-bottom-width: 2px; border-radius: 5px;
  }
</style>
</head>
<body>
<main class="card" role="status" aria-live="polite">
  <div class="badge" aria-hidden="true">
    <svg viewBox="0 0 24 24"><path d="M5 12.5l4.5 4.5L19 7.5"/></svg>
  </div>
  <h1>You're signed in</h1>
  <p>Return to the Quillmarsh app — this tab can close.</p>
  <svg class="wordmark" viewBox="0 0 132 24" role="img" aria-label="Quillmarsh">
    <title>Quillmarsh</title>
    <path fill="#019DB9" d="M4 20C4 11 10 4 19 3c-1 9-7 15-15 17zm3-3l7-8"/>
    <path fill="none" stroke="#0c0e13" stroke-width="1.4" stroke-linecap="round" d="M7 17l7-8"/>
    <text x="26" y="18" fill="#eceef2" font-family="system-ui, sans-serif" font-size="17" font-weight="600"
      letter-spacing="0.2">quillmarsh</text>
  </svg>
  <hr>
  <p class="hint">You can close this tab with<kbd>⌘W</kbd></p>
</main>
</body>
</html>
)HTML";

// Pages travel with CR LF line ends.
std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to);

std::string build_page(std::string_view page) {
  std::string text(page);
  replace_all(text, "{{CARD_STYLE}}\n", kCardStyle);
  return crlf(text);
}

const std::string& error_page() {
  static const std::string page = build_page(kErrorPage);
  return page;
}

const std::string& success_page() {
  static const std::string page = build_page(kSuccessPage);
  return page;
}

std::string html_reply(std::string_view status_line, std::string_view body) {
  std::string out(status_line);
  out += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string render_error_page(std::string_view message) {
  std::string body = error_page();
  replace_all(body, "{{MESSAGE}}", html_escape(message));
  return html_reply("HTTP/1.1 400 Bad Request", body);
}

std::string render_success_page() {
  return html_reply("HTTP/1.1 200 OK", success_page());
}

}  // namespace qm::oauth
