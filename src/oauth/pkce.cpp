#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <span>
#include <string>

#include "oauth/oauth.h"

namespace qm::oauth {
namespace {

std::string base64url(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = unsigned{bytes[i]} << 16;
    if (rest == 2) v |= unsigned{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// `size` bytes from a cryptographically secure generator, in unpadded Base64url.
template <std::size_t size>
std::string random_base64url() {
  std::array<unsigned char, size> bytes{};
  // Without secure random bytes no verifier or state may be made at all; OpenSSL seeds from the
  // kernel, so this only fails on a broken system.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  return base64url(bytes);
}

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

PkcePair generate_pkce_pair() {
  PkcePair pair;
  pair.verifier = random_base64url<48>();
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

std::string generate_state() {
  return random_base64url<32>();
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string redirect_url(std::uint16_t port, std::string_view state) {
  return "http://127.0.0.1:" + std::to_string(port) + "/callback?state=" + percent_encode(state);
}

std::string start_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(kStartPath);
}

std::string build_authorize_url(std::string_view supabase_base, std::string_view provider,
                                std::string_view redirect_url, std::string_view challenge) {
  while (!supabase_base.empty() && supabase_base.back() == '/') supabase_base.remove_suffix(1);
  std::string url(supabase_base);
  url += "/auth/v1/authorize?provider=";
  url += percent_encode(provider);
  url += "&redirect_to=";
  url += percent_encode(redirect_url);
  url += "&code_challenge=";
  url += percent_encode(challenge);
  url += "&code_challenge_method=s256";
  return url;
}

}  // namespace qm::oauth
