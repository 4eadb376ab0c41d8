// The two result pages the browser tab shows at the end of a provider sign-in. Static, no
// script; the error page receives the provider's message, HTML-escaped.
#include <string>
#include <string_view>

#include "common/text.h"
#include "oauth/oauth.h"

// pages/*.html and pages/card.css, compiled in (pages.S).
extern "C" const char qm_oauth_card_css[], qm_oauth_card_css_end[];
extern "C" const char qm_oauth_error_html[], qm_oauth_error_html_end[];
extern "C" const char qm_oauth_success_html[], qm_oauth_success_html_end[];

namespace qm::oauth {
namespace {

std::string_view embedded(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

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

// The look both pages share; the accent glow comes from each page's --glow.
std::string build_page(std::string_view page) {
  std::string text(page);
  text::replace_all(text, "{{CARD_STYLE}}\n", embedded(qm_oauth_card_css, qm_oauth_card_css_end));
  return crlf(text);
}

const std::string& error_page() {
  static const std::string page = build_page(embedded(qm_oauth_error_html, qm_oauth_error_html_end));
  return page;
}

const std::string& success_page() {
  static const std::string page = build_page(embedded(qm_oauth_success_html, qm_oauth_success_html_end));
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
  text::replace_all(body, "{{MESSAGE}}", html_escape(message));
  return html_reply("HTTP/1.1 400 Bad Request", body);
}

std::string render_success_page() {
  return html_reply("HTTP/1.1 200 OK", success_page());
}

}  // namespace qm::oauth
