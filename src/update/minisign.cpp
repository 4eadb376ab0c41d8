#include "update/minisign.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace qm::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Lines split on "\n", a trailing "\r" dropped from each; a final empty line is not a line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& from, size_t offset) {
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct ClosesFd {
  int fd;
  ~ClosesFd() { ::close(fd); }
};

bool ed25519_verify(const PublicKey& key, const std::array<std::uint8_t, 64>& sig, const void* data,
                    size_t size) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), static_cast<const unsigned char*>(data), size) ==
         1;
}

Result<void> check_key_id(const PublicKey& key, const Signature& signature) {
  if (signature.key_id != key.key_id)
    return fail("the update was signed with another key (key id " + key_id_text(signature.key_id) +
                ", expected " + key_id_text(key.key_id) + ")");
  return {};
}

Result<void> check_signatures(const PublicKey& key, const Signature& signature, const void* message,
                              size_t size) {
  if (!ed25519_verify(key, signature.signature, message, size))
    return fail("the update's signature does not verify");
  return verify_trusted_comment(key, signature);
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid Base64");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[j] = base64_value(c)) < 0) return fail("invalid Base64");
    }
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    // Bits below the last byte must be zero, so that one text has one meaning.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xf))) return fail("invalid Base64");
  }
  return out;
}

std::string key_id_text(const KeyId& id) {
  std::string out;
  char hex[3];
  for (size_t i = id.size(); i-- > 0;) {
    std::snprintf(hex, sizeof hex, "%02X", id[i]);
    out += hex;
  }
  return out;
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return fail("malformed update public key");
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("malformed update public key");
  PublicKey key;
  copy_into(key.key_id, *raw, 2);
  copy_into(key.key, *raw, 10);
  return key;
}

Result<PublicKey> parse_public_key_base64(std::string_view base64_of_file) {
  auto file = base64_decode(base64_of_file);
  if (!file) return fail("malformed update public key");
  return parse_public_key_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<Signature> parse_signature_file(std::string_view text) {
  const auto bad = [] { return fail("malformed update signature"); };
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return bad();
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return bad();
  Signature s;
  if ((*sig)[0] != 'E') return bad();
  if ((*sig)[1] == 'D')
    s.prehashed = true;
  else if ((*sig)[1] != 'd')
    return bad();
  copy_into(s.key_id, *sig, 2);
  copy_into(s.signature, *sig, 10);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(s.global_signature, *global, 0);
  return s;
}

Result<void> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  if (auto r = check_key_id(key, signature); !r) return r;
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (!ed25519_verify(key, signature.global_signature, global.data(), global.size()))
    return fail("the update signature's trusted comment does not verify");
  return {};
}

Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file,
                         std::uint64_t max_bytes) {
  if (auto r = check_key_id(key, signature); !r) return r;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("cannot read the downloaded update");
  const ClosesFd closes{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("cannot read the downloaded update");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return fail("the downloaded update is too large");

  if (!signature.prehashed) {
    // Pure Ed25519 needs the whole message at once: mapped, so the file stays in the page cache
    // instead of a copy in the heap.
    if (size == 0) return check_signatures(key, signature, "", 0);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return fail("cannot read the downloaded update");
    auto r = check_signatures(key, signature, data, size);
    ::munmap(data, size);
    return r;
  }

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> hash(EVP_MD_CTX_new());
  if (!hash || EVP_DigestInit_ex(hash.get(), EVP_blake2b512(), nullptr) != 1)
    return fail("the update's signature does not verify");
  std::vector<char> chunk(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("cannot read the downloaded update");
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > max_bytes) return fail("the downloaded update is too large");
    EVP_DigestUpdate(hash.get(), chunk.data(), static_cast<size_t>(got));
  }
  std::array<std::uint8_t, 64> digest{};
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(hash.get(), digest.data(), &digest_size) != 1 || digest_size != 64)
    return fail("the update's signature does not verify");
  return check_signatures(key, signature, digest.data(), digest.size());
}

}  // namespace qm::update
