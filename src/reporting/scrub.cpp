#include "reporting/scrub.h"

#include <algorithm>

#include "common/text.h"

namespace qm::reporting {

namespace {

// The words that make a key secret wherever they stand in it ("refresh_token", "X-Api-Key"), and
// the short ones that are secret only alone ("code" but not "barcode").
constexpr std::string_view kSecretWords[] = {"password",      "passwd",     "secret",      "token",
                                             "authorization", "api_key",    "apikey",      "api-key",
                                             "cookie",        "credential", "private_key", "code_verifier",
                                             "anon_key",      "auth_code",  "authcode"};
constexpr std::string_view kSecretNames[] = {"code", "auth", "pwd", "pass", "otp", "sentry_key", "state"};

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

// The length of a character at `i` that is white space beyond ASCII (a no-break space among
// them), or 0: it ends a word and separates as a blank does.
std::size_t unicode_space_length(std::string_view s, std::size_t i) {
  if (i >= s.size() || static_cast<unsigned char>(s[i]) < 0x80) return 0;
  std::uint32_t cp = 0;
  const std::size_t len = text::utf8_decode(s.substr(i, 4), cp);
  return len > 1 && text::is_unicode_white_space(cp) ? len : 0;
}

// The length of a blank at `i`, ASCII or not, or 0.
std::size_t blank_length(std::string_view s, std::size_t i) {
  if (i < s.size() && is_blank(s[i])) return 1;
  return unicode_space_length(s, i);
}

// The length of any white space at `i`, line ends included, or 0.
std::size_t space_length(std::string_view s, std::size_t i) {
  if (i < s.size() && std::string_view("\r\n\v\f").find(s[i]) != std::string_view::npos) return 1;
  return blank_length(s, i);
}

std::size_t skip(std::string_view s, std::size_t i, std::size_t (*length)(std::string_view, std::size_t)) {
  for (std::size_t n; (n = length(s, i)) > 0;) i += n;
  return i;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte a "%XY" at `i` stands for, or -1.
int encoded_byte(std::string_view s, std::size_t i) {
  if (s.size() - i < 3 || s[i] != '%') return -1;
  const int high = hex_digit(s[i + 1]), low = hex_digit(s[i + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// A percent-encoded byte that ends a key ("%3D", "%26", "%2F", as a query nested in a query
// value holds them).
bool is_encoded_separator(std::string_view s, std::size_t i) {
  const int b = encoded_byte(s, i);
  return b >= 0 && !is_key_byte(static_cast<char>(b));
}

bool is_encoded_equals(std::string_view s, std::size_t i) {
  return encoded_byte(s, i) == '=';
}

// The end of a percent-encoded value: its encoded "&" or "#", or where a plain one would end.
std::size_t encoded_value_end(std::string_view s, std::size_t v, std::string_view plain_end) {
  std::size_t end = std::min(s.find_first_of(plain_end, v), s.size());
  for (std::size_t k = v; k + 2 < end; ++k)
    if (const int b = encoded_byte(s, k); b == '&' || b == '#') return k;
  return end;
}
bool is_base64url(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A label written "key: value" is secret when the thing it names is: its last word is one of
// the secret words ("X-Api-Key", "refresh_token"), so an operation's name that merely holds one
// ("password_reset: request failed") keeps its message. "code" and "auth" stand alone as labels
// too often ("error code: 5", a log target's "::auth:") to count there; in "code=" they do.
bool is_secret_label(std::string_view key) {
  const std::string whole = text::ascii_lower(key);
  std::string k = whole;
  if (k.size() > 1 && k.back() == 's') k.pop_back();
  for (auto s : kSecretWords)
    if (k.ends_with(s)) return true;
  for (auto s : kSecretNames)
    if ((k == s || whole == s) && s != "code" && s != "auth") return true;
  return false;
}

// One of the short names that are secret alone ("code", "state").
bool is_secret_name(std::string_view key) {
  const std::string k = text::ascii_lower(key);
  return std::ranges::find(kSecretNames, k) != std::end(kSecretNames);
}

// Headers whose value holds blanks ("Basic dXNlcjpw", "sid=1; theme=dark"): all of it, to the end
// of the line, is the secret.
bool is_whole_line_header(std::string_view key) {
  const std::string k = text::ascii_lower(key);
  return k == "cookie" || k == "set-cookie" || k == "authorization" || k == "proxy-authorization";
}

// The length of a JSON Web Token at the start of `s` (three Base64url parts, the first one a JSON
// object's "{\"", the others of any length: a payload may be as short as "e30", "{}"), or 0.
std::size_t jwt_length(std::string_view s) {
  if (!s.starts_with("eyJ")) return 0;
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t start = i;
    while (i < s.size() && is_base64url(s[i])) ++i;
    if (part == 0 && i - start < 4) return 0;
    if (part < 2 && (i >= s.size() || s[i] != '.')) return 0;
    if (part < 2) ++i;
  }
  return i;
}

// Where the JSON array or object that opens at `i` closes (after its bracket), its strings
// skipped whole; the end of the text when it does not close.
std::size_t bracketed_end(std::string_view s, std::size_t i) {
  std::size_t depth = 0;
  for (std::size_t k = i; k < s.size(); ++k) {
    const char c = s[k];
    if (c == '"') {
      for (++k; k < s.size() && s[k] != '"'; ++k)
        if (s[k] == '\\') ++k;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && --depth == 0) {
      return k + 1;
    }
  }
  return s.size();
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

namespace {

constexpr std::string_view kValueEnd = "&#; \"')}>\t\r\n\v\f";

// After a URL's "://" at `i`: "user:password@host" keeps its user and loses the password, a user
// part without one (often a token) goes whole. The user part never holds a "/", so the search for
// its "@" ends before the next "://". Returns where the scan goes on.
std::size_t scrub_user_info(std::string_view text, std::size_t i, std::string& out) {
  const std::size_t auth_end = std::min(text.find_first_of("/?#\\ \t\r\n\"'<>", i), text.size());
  const std::size_t at_in = text.substr(i, auth_end - i).rfind('@');
  if (at_in == std::string_view::npos || at_in == 0) return i;
  const std::size_t at = i + at_in;
  const std::string_view info = text.substr(i, at - i);
  const auto colon = info.find(':');
  if (colon != std::string_view::npos) out.append(info.substr(0, colon + 1));
  out.append(kFiltered);
  return at;
}

// The end of the word at `i` that may be a key.
std::size_t key_end(std::string_view text, std::size_t i) {
  while (i < text.size() && is_key_byte(text[i]) && !is_encoded_separator(text, i) &&
         unicode_space_length(text, i) == 0)
    ++i;
  return i;
}

// After "Bearer" at `i`, followed by blanks of any kind: the token. Returns where the scan goes on.
std::size_t scrub_bearer_token(std::string_view text, std::size_t i, std::string& out) {
  const std::size_t v = skip(text, i, blank_length);
  const std::size_t end = std::min(text.find_first_of(" \t\r\n\"',;<>()[]{}", v), text.size());
  if (end == v) return i;
  out.append(text.substr(i, v - i)).append(kFiltered);
  return end;
}

// The end of a secret value that starts at `v`; `open_len` is set to the length of its opening
// quote when it is quoted. `v` itself when there is no value.
std::size_t secret_value_end(std::string_view text, std::size_t v, std::string_view key, bool colon,
                             bool encoded, std::size_t& open_len) {
  if (opens_quote(text, v)) {
    const std::size_t end = quoted_end(text, v, open_len);
    return end != std::string_view::npos ? end : std::min(text.find_first_of("\r\n", v), text.size());
  }
  if (v < text.size() && (text[v] == '[' || text[v] == '{')) return bracketed_end(text, v);
  if (colon && is_whole_line_header(key)) return std::min(text.find_first_of("\r\n", v), text.size());
  if (encoded) return encoded_value_end(text, v, kValueEnd);
  return std::min(text.find_first_of(colon ? "&#; \"')}>\t\r\n\v\f," : kValueEnd, v), text.size());
}

// After a key at `i` (its first byte at `key_start`): when a separator follows and the key makes
// its value secret, everything up to the value and the value filtered, its quotes kept. Returns
// where the scan goes on.
std::size_t scrub_value(std::string_view text, std::size_t key_start, std::size_t i, std::string& out) {
  const std::string_view key = text.substr(key_start, i - key_start);
  const bool quoted_key = key_start > 0 && (text[key_start - 1] == '"' || text[key_start - 1] == '\'');
  // The separator: "=" (plain or percent-encoded) or ":", with blanks around it, after the key's
  // closing quote.
  std::size_t p = i;
  if (quoted_key && p < text.size() && text[p] == text[key_start - 1])
    ++p;
  else if (quoted_key && text.compare(p, 2, "\\\"") == 0)
    p += 2;
  p = skip(text, p, blank_length);
  const bool encoded = is_encoded_equals(text, p);
  if (p >= text.size() || (text[p] != '=' && text[p] != ':' && !encoded)) return i;
  const bool colon = text[p] == ':';
  // The value may stand on the next line (a JSON text written out indented).
  const std::size_t v = skip(text, p + (encoded ? 3 : 1), space_length);
  // A JSON member's short names ("code", "state") are secret with a text for a value; "code" with
  // a number is an error's.
  const bool secret =
      colon ? is_secret_label(key) || (quoted_key && opens_quote(text, v) && is_secret_name(key))
            : is_secret_key(key);
  if (!secret) return i;
  std::size_t open_len = 0;
  const std::size_t end = secret_value_end(text, v, key, colon, encoded, open_len);
  if (end == v) return i;
  out.append(text.substr(i, v - i));
  const std::string_view quote = text.substr(v, open_len);
  if (open_len > 0 && end - v >= 2 * open_len && text.compare(end - open_len, open_len, quote) == 0)
    out.append(quote).append(kFiltered).append(quote);
  else
    out.append(kFiltered);
  return end;
}

}  // namespace

// One pass over the text, in time linear in its length. At the start of each word it looks for
// the forms a secret takes in a log line, a URL, a header written out or a JSON text: "key=value",
// "key = value", "key: value", "key%3Dvalue", "\"key\":\"value\"" (the value a string, a list or
// an object), "Bearer <token>", a bare JSON Web Token, and a URL's "user:password@".
std::string scrub_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 3, "://") == 0) {
      out.append("://");
      i = scrub_user_info(text, i + 3, out);
    } else if (const std::size_t n = unicode_space_length(text, i); n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else if (is_encoded_separator(text, i)) {
      out.append(text.substr(i, 3));
      i += 3;
    } else if (!is_key_byte(text[i])) {
      out += text[i++];
    } else if (const std::size_t jwt = jwt_length(text.substr(i)); jwt > 0) {
      out.append(kFiltered);
      i += jwt;
    } else {
      const std::size_t key_start = i;
      i = key_end(text, i);
      const std::string_view key = text.substr(key_start, i - key_start);
      out.append(key);
      // "Bearer <token>", in any case, after blanks of any kind.
      if (text::ascii_lower(key) == "bearer" && blank_length(text, i) > 0)
        i = scrub_bearer_token(text, i, out);
      else
        i = scrub_value(text, key_start, i, out);
    }
  }
  return out;
}

std::string cap_logged(std::string_view text) {
  if (text.size() <= kMaxScrubbedValue) return std::string(text);
  // Cut where every unquoted form of a secret ends (a blank, a control, a quote or an angle
  // bracket), so that no part of one is left behind at the cut unrecognised.
  std::size_t cut = kMaxScrubbedValue;
  while (cut > 0 && static_cast<unsigned char>(text[cut - 1]) > 0x20 &&
         std::string_view("\"'<>").find(text[cut - 1]) == std::string_view::npos)
    --cut;
  return std::string(text.substr(0, cut)) + "...(" + std::to_string(text.size() - cut) + " more bytes)";
}

std::string scrub_logged(std::string_view text) {
  return scrub_text(cap_logged(text));
}

void scrub_secrets(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_secret_key(it.key()) && !it->is_null() && !it->is_object() && !it->is_array())
        *it = kFiltered;
      else if (is_secret_key(it.key()) && (it->is_object() || it->is_array()) && !it->empty())
        *it = kFiltered;
      else
        scrub_secrets(*it);
    }
  } else if (value.is_array()) {
    // A header list as [[name, value], ...].
    if (value.size() == 2 && value[0].is_string() && value[1].is_string() &&
        is_secret_key(value[0].get<std::string>())) {
      value[1] = kFiltered;
      return;
    }
    for (auto& v : value) scrub_secrets(v);
  } else if (value.is_string()) {
    value = scrub_text(value.get_ref<const std::string&>());
  }
}

}  // namespace qm::reporting
