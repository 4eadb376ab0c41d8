#include "update/tar_reader.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm::update {
namespace {

namespace fs = std::filesystem;
using Fd = platform::UniqueFd;

class GzipStream {
 public:
  explicit GzipStream(const fs::path& file) : in_(std::fopen(file.c_str(), "rb"), &std::fclose) {
    ok_ = in_ && inflateInit2(&z_, 15 + 16) == Z_OK;
  }
  ~GzipStream() { inflateEnd(&z_); }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  bool opened() const { return ok_; }

  // Reads exactly `size` bytes; false at a premature end or on corrupt data.
  bool read(void* out, size_t size) {
    z_.next_out = static_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(size);
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0) {
        const size_t got = std::fread(buf_.data(), 1, buf_.size(), in_.get());
        if (got == 0) return false;
        z_.next_in = buf_.data();
        z_.avail_in = static_cast<uInt>(got);
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Another gzip member may follow.
        if (inflateReset(&z_) != Z_OK) return false;
      } else if (rc != Z_OK) {
        return false;
      }
    }
    return true;
  }

 private:
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in_;
  z_stream z_{};
  std::array<Bytef, 1 << 16> buf_{};
  bool ok_ = false;
};

using Block = std::array<char, 512>;

std::string field(const Block& b, size_t offset, size_t size) {
  const char* start = b.data() + offset;
  return std::string(start, strnlen(start, size));
}

bool read_number(const Block& b, size_t offset, size_t size, std::uint64_t& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + offset);
  out = 0;
  if (p[0] & 0x80) {  // base-256, GNU's form for large sizes
    if (p[0] != 0x80) return false;
    for (size_t i = 1; i < size; ++i) {
      if (out >> 56) return false;
      out = (out << 8) | p[i];
    }
    return true;
  }
  size_t i = 0;
  while (i < size && p[i] == ' ') ++i;
  bool any = false;
  for (; i < size && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (out >> 60) return false;
    out = (out << 3) | (p[i] - '0');
    any = true;
  }
  for (; i < size; ++i)
    if (p[i] != ' ' && p[i] != '\0') return false;
  return any;
}

bool checksum_ok(const Block& b) {
  std::uint64_t stored = 0;
  if (!read_number(b, 148, 8, stored)) return false;
  std::uint64_t sum = 0;
  for (size_t i = 0; i < b.size(); ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
  return sum == stored;
}

// Splits a relative name into its components; false for an absolute name or a ".." component.
bool components(std::string_view name, std::vector<std::string>& out) {
  out.clear();
  if (name.starts_with('/')) return false;
  while (!name.empty()) {
    auto end = name.find('/');
    auto part = name.substr(0, end);
    if (part == "..") return false;
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return true;
}

// A name the file system would store as written: no NUL (which cuts it short) and no other
// control byte.
bool plain_text(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// A name as it may appear in an error: control bytes as \xNN.
std::string shown(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// A GNU long name or link: the text up to its terminating NULs.
std::string gnu_long_text(std::string data) {
  while (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

bool parse_decimal(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Pax extended header records: "<len> key=value\n". `size` stays kNoSize when absent. False for
// a malformed header: its records could otherwise be read differently by another reader.
constexpr std::uint64_t kNoSize = UINT64_MAX;

bool read_pax(std::string_view data, std::string& path, std::string& linkpath, std::uint64_t& size) {
  while (!data.empty()) {
    const auto space = data.find(' ');
    std::uint64_t len = 0;
    if (space == std::string_view::npos || !parse_decimal(data.substr(0, space), len)) return false;
    if (len <= space + 1 || len > data.size() || data[len - 1] != '\n') return false;
    const auto record = data.substr(space + 1, len - space - 2);  // without the line feed
    const auto eq = record.find('=');
    if (eq == std::string_view::npos) return false;
    const auto key = record.substr(0, eq);
    const auto value = record.substr(eq + 1);
    if (key == "path") path = value;
    if (key == "linkpath") linkpath = value;
    if (key == "size" && !parse_decimal(value, size)) return false;
    data.remove_prefix(len);
  }
  return true;
}

std::atomic<bool> openat2_allowed{true};

// Opens the single component `name` inside the folder `dir`, never through a link.
Fd open_beneath(int dir, const std::string& name, int flags, mode_t mode = 0) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  static std::atomic<bool> kernel_has_openat2{true};
  if (openat2_allowed && kernel_has_openat2) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return Fd(static_cast<int>(fd));
    kernel_has_openat2 = false;
  }
  return Fd(::openat(dir, name.c_str(), flags, mode));
}

class Extractor {
 public:
  Extractor(GzipStream& in, std::vector<std::string> prefix, Fd dest, std::uint64_t budget)
      : in_(in), prefix_(std::move(prefix)), dest_(std::move(dest)), budget_(budget) {}

  Result<void> run() {
    std::string long_name, long_link;
    std::uint64_t pax_size = kNoSize;
    std::uint64_t entries = 0;
    int headers = 0;  // long-name and pax headers before the next entry
    Block block;
    for (;;) {
      if (!in_.read(block.data(), block.size())) return fail("the update archive is truncated or corrupt");
      if (std::all_of(block.begin(), block.end(), [](char c) { return c == 0; })) return {};
      if (!checksum_ok(block)) return fail("the update archive is corrupt (bad header checksum)");
      std::uint64_t size = 0;
      if (!read_number(block, 124, 12, size)) return fail("the update archive is corrupt (bad entry size)");
      const char type = block[156];
      if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
        if (++headers > kMaxHeadersPerEntry) return fail("the update archive is corrupt (too many headers)");
        std::string data;
        if (auto r = read_data(size, &data); !r) return r;
        if (type == 'L') long_name = gnu_long_text(std::move(data));
        if (type == 'K') long_link = gnu_long_text(std::move(data));
        if (type == 'x' && !read_pax(data, long_name, long_link, pax_size))
          return fail("the update archive is corrupt (bad extended header)");
        continue;
      }
      if (++entries > kMaxArchiveEntries)
        return fail("the update archive holds more than " + std::to_string(kMaxArchiveEntries) + " entries");
      headers = 0;
      if (pax_size != kNoSize) size = pax_size;
      std::string name = long_name;
      if (name.empty()) {
        name = field(block, 0, 100);
        if (std::memcmp(block.data() + 257, "ustar", 5) == 0) {
          const auto prefix = field(block, 345, 155);
          if (!prefix.empty()) name = prefix + "/" + name;
        }
      }
      std::string link = long_link.empty() ? field(block, 157, 100) : long_link;
      long_name.clear();
      long_link.clear();
      pax_size = kNoSize;
      std::uint64_t mode = 0644;
      read_number(block, 100, 8, mode);
      if (auto r = entry(type, name, link, static_cast<mode_t>(mode), size); !r) return r;
    }
  }

 private:
  static constexpr int kMaxHeadersPerEntry = 4;

  // Reads the entry's data (rounded up to whole blocks) into `out` or into `fd`, or skips it.
  Result<void> read_data(std::uint64_t size, std::string* out, int fd = -1) {
    if (size > budget_) return fail("the update archive unpacks to more than the allowed size");
    budget_ -= size;
    std::vector<char> chunk(1 << 16);
    std::uint64_t left = (size + 511) / 512 * 512;
    std::uint64_t data_left = size;
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, chunk.size()));
      if (!in_.read(chunk.data(), n)) return fail("the update archive is truncated or corrupt");
      const size_t useful = static_cast<size_t>(std::min<std::uint64_t>(n, data_left));
      if (out) out->append(chunk.data(), useful);
      if (fd >= 0 && useful > 0 && ::write(fd, chunk.data(), useful) != static_cast<ssize_t>(useful))
        return fail("cannot write an unpacked file");
      left -= n;
      data_left -= useful;
    }
    return {};
  }

  // The folder `parts` beneath the destination, created where missing; every step refuses a link.
  Result<Fd> folder(const std::vector<std::string>& parts, size_t count, const std::string& name) {
    Fd dir(::fcntl(dest_.get(), F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; i < count && dir; ++i) {
      if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
        dir = Fd();
      else
        dir = open_beneath(dir.get(), parts[i], O_RDONLY | O_DIRECTORY);
    }
    if (!dir) {
      const int err = errno;
      return fail(errno_error(err, "cannot create an unpacked folder for " + shown(name)));
    }
    return dir;
  }

  Result<void> entry(char type, const std::string& name, const std::string& link, mode_t mode,
                     std::uint64_t size) {
    if (!plain_text(name) || !plain_text(link))
      return fail("the update archive holds a name with a control byte: " + shown(name));
    std::vector<std::string> parts;
    if (!components(name, parts)) return fail("the update archive holds an unsafe path: " + name);
    const bool regular = type == '0' || type == '\0' || type == '7';
    if (type == '1') return fail("the update archive holds a link: " + name);
    if (!regular && type != '5' && type != '2')
      return fail("the update archive holds an entry of an unsupported kind: " + name);
    const bool inside =
        parts.size() > prefix_.size() && std::equal(prefix_.begin(), prefix_.end(), parts.begin());
    if (!inside) return read_data(size, nullptr);
    if (type == '2') return fail("the update archive holds a link: " + name + " -> " + link);
    const std::vector<std::string> rel(parts.begin() + static_cast<std::ptrdiff_t>(prefix_.size()),
                                       parts.end());
    if (type == '5') {
      TRY(folder(rel, rel.size(), name));
      return read_data(size, nullptr);
    }
    TRY_LET(dir, folder(rel, rel.size() - 1, name));
    Fd file = open_beneath(dir.get(), rel.back(), O_WRONLY | O_CREAT | O_EXCL, (mode & 0755) | 0600);
    if (!file) {
      const int err = errno;
      return fail(errno_error(err, "cannot create an unpacked file " + join(rel)));
    }
    auto r = read_data(size, nullptr, file.get());
    if (::close(file.release()) != 0 && r) r = fail("cannot write an unpacked file: " + join(rel));
    return r;
  }

  GzipStream& in_;
  std::vector<std::string> prefix_;
  Fd dest_;
  std::uint64_t budget_;
};

}  // namespace

Result<void> extract_tar_gz(const std::filesystem::path& archive, std::string_view prefix,
                            const std::filesystem::path& dest, std::uint64_t max_unpacked_bytes) {
  GzipStream in(archive);
  if (!in.opened()) return fail("cannot open the update archive");
  std::vector<std::string> prefix_parts;
  if (!components(prefix, prefix_parts) || !plain_text(prefix))
    return fail("invalid folder inside the update archive: " + shown(prefix));
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    const int err = errno;
    return fail(errno_error(err, "cannot open " + dest.string()));
  }
  return Extractor(in, std::move(prefix_parts), std::move(root), max_unpacked_bytes).run();
}

namespace detail {
void allow_openat2(bool allowed) {
  openat2_allowed = allowed;
}
}  // namespace detail

}  // namespace qm::update
