#include "reporting/scrub.h"

#include <algorithm>

#include "common/text.h"

namespace qm::reporting {

namespace {

// The words that make a key secret wherever they stand in it ("refresh_token", "X-Api-Key"), and
// the short ones that are secret only alone ("code" but not "barcode").
constexpr std::string_view kSecretWords[] = {
    "password", "passwd", "secret",     "token",       "authorization", "api_key", "apikey",
    "api-key",  "cookie", "credential", "private_key", "code_verifier", "anon_key"};
constexpr std::string_view kSecretNames[] = {"code", "auth", "pwd", "pass", "otp", "sentry_key", "state"};

constexpr std::string_view kFiltered = "[Filtered]";

// What may stand in a key of a "key=value" pair: everything but blanks, controls and the
// characters that end or frame a pair in URLs, headers, logs and JSON texts.
bool is_key_byte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c <= 0x20 || c == 0x7f) return false;
  return std::string_view("&?#;=\"',:/<>(){}|\\").find(ch) == std::string_view::npos;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool is_base64url(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A label written "key: value" is secret when the thing it names is: its last word is one of
// the secret words ("X-Api-Key", "refresh_token"), so an operation's name that merely holds one
// ("password_reset: request failed") keeps its message. "code" and "auth" stand alone as labels
// too often ("error code: 5", a log target's "::auth:") to count there; in "code=" they do.
bool is_secret_label(std::string_view key) {
  std::string k = text::ascii_lower(key);
  if (k.size() > 1 && k.back() == 's') k.pop_back();
  for (auto s : kSecretWords)
    if (k.ends_with(s)) return true;
  for (auto s : kSecretNames)
    if (k == s && s != "code" && s != "auth") return true;
  return false;
}

// Headers whose value holds blanks ("Basic dXNlcjpw", "sid=1; theme=dark"): all of it, to the end
// of the line, is the secret.
bool is_whole_line_header(std::string_view key) {
  const std::string k = text::ascii_lower(key);
  return k == "cookie" || k == "set-cookie" || k == "authorization" || k == "proxy-authorization";
}

// The length of a JSON Web Token at the start of `s` (three Base64url parts, the first one a JSON
// object's "{\""), or 0.
std::size_t jwt_length(std::string_view s) {
  if (!s.starts_with("eyJ")) return 0;
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t start = i;
    while (i < s.size() && is_base64url(s[i])) ++i;
    if (part < 2 && (i - start < 4 || i >= s.size() || s[i] != '.')) return 0;
    if (part < 2) ++i;
  }
  return i;
}

// Where the quoted value that opens at `i` ends (after its closing quote), for the quote forms a
// text can hold: "…" with its escapes, '…', and \"…\" inside a JSON text that was itself quoted.
// npos when it does not close.
std::size_t quoted_end(std::string_view s, std::size_t i, std::size_t& open_len) {
  if (s.compare(i, 2, "\\\"") == 0) {
    open_len = 2;
    const auto close = s.find("\\\"", i + 2);
    return close == std::string_view::npos ? close : close + 2;
  }
  open_len = 1;
  const char q = s[i];
  for (std::size_t k = i + 1; k < s.size(); ++k) {
    if (q == '"' && s[k] == '\\') {
      ++k;
      continue;
    }
    if (s[k] == q) return k + 1;
  }
  return std::string_view::npos;
}

bool opens_quote(std::string_view s, std::size_t i) {
  return i < s.size() && (s[i] == '"' || s[i] == '\'' || s.compare(i, 2, "\\\"") == 0);
}

}  // namespace

bool is_secret_key(std::string_view key) {
  auto k = text::ascii_lower(key);
  for (auto s : kSecretWords)
    if (k.find(s) != std::string::npos) return true;
  for (auto s : kSecretNames)
    if (k == s) return true;
  return false;
}

// One pass over the text. At the start of each word it looks for the forms a secret takes in a
// log line, a URL, a header written out or a JSON text: "key=value", "key = value", "key: value",
// "\"key\":\"value\"", "Bearer <token>", a bare JSON Web Token, and a URL's "user:password@".
std::string scrub_url(std::string_view text) {
  static constexpr std::string_view kValueEnd = "&#; \"')}>\t\r\n\v\f";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // "scheme://user:password@host": the password, or a user part without one (often a token).
    if (text.compare(i, 3, "://") == 0) {
      out.append("://");
      i += 3;
      const std::size_t auth_end = std::min(text.find_first_of("/?#\\ \t\r\n\"'<>", i), text.size());
      const std::size_t at = text.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
      if (at != std::string_view::npos && at >= i && at < auth_end && at > i) {
        const std::string_view info = text.substr(i, at - i);
        const auto colon = info.find(':');
        if (colon == std::string_view::npos)
          out.append(kFiltered);
        else
          out.append(info.substr(0, colon + 1)).append(kFiltered);
        i = at;
      }
      continue;
    }
    if (!is_key_byte(text[i])) {
      out += text[i++];
      continue;
    }
    if (const std::size_t jwt = jwt_length(text.substr(i)); jwt > 0) {
      out.append(kFiltered);
      i += jwt;
      continue;
    }
    std::size_t key_end = i;
    while (key_end < text.size() && is_key_byte(text[key_end])) ++key_end;
    const auto key = text.substr(i, key_end - i);
    const bool quoted_key = i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'');
    out.append(key);
    i = key_end;

    // "Bearer <token>", in any case, after blanks of any kind.
    if (text::ascii_lower(key) == "bearer" && i < text.size() && is_blank(text[i])) {
      std::size_t v = i;
      while (v < text.size() && is_blank(text[v])) ++v;
      const std::size_t end = std::min(text.find_first_of(" \t\r\n\"',;<>()[]{}", v), text.size());
      if (end > v) {
        out.append(text.substr(i, v - i)).append(kFiltered);
        i = end;
      }
      continue;
    }

    // The separator: "=" or ":", with blanks around it, after the key's closing quote.
    std::size_t p = i;
    if (quoted_key && p < text.size() && text[p] == text[i - key.size() - 1])
      ++p;
    else if (quoted_key && text.compare(p, 2, "\\\"") == 0)
      p += 2;
    const std::size_t after_key = p;
    while (p < text.size() && is_blank(text[p])) ++p;
    if (p >= text.size() || (text[p] != '=' && text[p] != ':')) continue;
    const bool colon = text[p] == ':';
    if (colon ? !is_secret_label(key) : !is_secret_key(key)) continue;
    // A tight "key=value" ends at a blank; the spaced and the label forms skip the blanks first.
    std::size_t v = p + 1;
    if (colon || p > after_key)
      while (v < text.size() && is_blank(text[v])) ++v;
    std::size_t end;
    std::size_t open_len = 0;
    if (opens_quote(text, v)) {
      end = quoted_end(text, v, open_len);
      if (end == std::string_view::npos) end = std::min(text.find_first_of("\r\n", v), text.size());
    } else if (colon && is_whole_line_header(key)) {
      end = std::min(text.find_first_of("\r\n", v), text.size());
    } else {
      end = std::min(text.find_first_of(colon ? "&#; \"')}>\t\r\n\v\f," : kValueEnd, v), text.size());
    }
    if (end == v) continue;
    out.append(text.substr(i, v - i));
    if (open_len > 0 && end - v >= 2 * open_len &&
        text.compare(end - open_len, open_len, text.substr(v, open_len)) == 0) {
      out.append(text.substr(v, open_len)).append(kFiltered).append(text.substr(v, open_len));
    } else {
      out.append(kFiltered);
    }
    i = end;
  }
  return out;
}

void scrub_secrets(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_secret_key(it.key()) && !it->is_null() && !it->is_object() && !it->is_array())
        *it = "[Filtered]";
      else if (is_secret_key(it.key()) && (it->is_object() || it->is_array()) && !it->empty())
        *it = "[Filtered]";
      else
        scrub_secrets(*it);
    }
  } else if (value.is_array()) {
    // A header list as [[name, value], ...].
    if (value.size() == 2 && value[0].is_string() && value[1].is_string() &&
        is_secret_key(value[0].get<std::string>())) {
      value[1] = "[Filtered]";
      return;
    }
    for (auto& v : value) scrub_secrets(v);
  } else if (value.is_string()) {
    value = scrub_url(value.get_ref<const std::string&>());
  }
}

}  // namespace qm::reporting
