#include "update/tar_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::update {
namespace {

namespace fs = std::filesystem;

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

// Whether a link at `link_parts` (relative to the unpack root) with `target` stays inside it.
bool link_stays_inside(const std::vector<std::string>& link_parts, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  long depth = static_cast<long>(link_parts.size()) - 1;  // the folder holding the link
  while (!target.empty()) {
    auto end = target.find('/');
    auto part = target.substr(0, end);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (end == std::string_view::npos) break;
    target.remove_prefix(end + 1);
  }
  return true;
}

std::string join(const std::vector<std::string>& parts, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// Pax extended header records: "<len> key=value\n". `size` stays kNoSize when absent.
constexpr std::uint64_t kNoSize = UINT64_MAX;

void read_pax(std::string_view data, std::string& path, std::string& linkpath, std::uint64_t& size) {
  while (!data.empty()) {
    auto space = data.find(' ');
    if (space == std::string_view::npos) return;
    size_t len = 0;
    for (char c : data.substr(0, space)) {
      if (c < '0' || c > '9') return;
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    if (len <= space + 1 || len > data.size()) return;
    auto record = data.substr(space + 1, len - space - 2);  // without the line feed
    auto eq = record.find('=');
    if (eq != std::string_view::npos) {
      auto key = record.substr(0, eq);
      auto value = std::string(record.substr(eq + 1));
      if (key == "path") path = value;
      if (key == "linkpath") linkpath = value;
      if (key == "size") size = std::strtoull(value.c_str(), nullptr, 10);
    }
    data.remove_prefix(len);
  }
}

class Extractor {
 public:
  Extractor(GzipStream& in, std::string_view prefix, fs::path dest, std::uint64_t budget)
      : in_(in), dest_(std::move(dest)), budget_(budget) {
    components(prefix, prefix_);
  }

  Result<void> run() {
    std::string long_name, long_link;
    std::uint64_t pax_size = kNoSize;
    Block block;
    for (;;) {
      if (!in_.read(block.data(), block.size())) return fail("the update archive is truncated or corrupt");
      if (std::all_of(block.begin(), block.end(), [](char c) { return c == 0; })) return {};
      if (!checksum_ok(block)) return fail("the update archive is corrupt (bad header checksum)");
      std::uint64_t size = 0;
      if (!read_number(block, 124, 12, size)) return fail("the update archive is corrupt (bad entry size)");
      const char type = block[156];
      if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
        std::string data;
        if (auto r = read_data(size, &data); !r) return r;
        if (type == 'L') long_name = data.substr(0, data.find('\0'));
        if (type == 'K') long_link = data.substr(0, data.find('\0'));
        if (type == 'x') read_pax(data, long_name, long_link, pax_size);
        continue;
      }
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

  Result<void> entry(char type, const std::string& name, const std::string& link, mode_t mode,
                     std::uint64_t size) {
    std::vector<std::string> parts;
    if (!components(name, parts)) return fail("the update archive holds an unsafe path: " + name);
    const bool regular = type == '0' || type == '\0' || type == '7';
    if (!regular && type != '5' && type != '2')
      return fail("the update archive holds an entry of an unsupported kind: " + name);
    const bool inside =
        parts.size() > prefix_.size() && std::equal(prefix_.begin(), prefix_.end(), parts.begin());
    if (!inside) return read_data(size, nullptr);
    const std::vector<std::string> rel(parts.begin() + static_cast<std::ptrdiff_t>(prefix_.size()),
                                       parts.end());
    // Nothing may be written through a link the archive itself placed.
    for (size_t i = 1; i < rel.size(); ++i)
      if (links_.contains(join({rel.begin(), rel.begin() + static_cast<std::ptrdiff_t>(i)})))
        return fail("the update archive writes through a link: " + name);
    const fs::path target = dest_ / join(rel);
    std::error_code ec;
    if (type == '5') {
      fs::create_directories(target, ec);
      if (ec) return fail("cannot create an unpacked folder: " + ec.message());
      return read_data(size, nullptr);
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("cannot create an unpacked folder: " + ec.message());
    if (type == '2') {
      if (!link_stays_inside(rel, link))
        return fail("the update archive holds a link that points outside it: " + name + " -> " + link);
      if (::symlink(link.c_str(), target.c_str()) != 0)
        return fail("cannot create an unpacked link: " + name);
      links_.insert(join(rel));
      return read_data(size, nullptr);
    }
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode & 0755) | 0600);
    if (fd < 0) return fail("cannot create an unpacked file: " + name);
    auto r = read_data(size, nullptr, fd);
    if (::close(fd) != 0 && r) r = fail("cannot write an unpacked file: " + name);
    return r;
  }

  GzipStream& in_;
  std::vector<std::string> prefix_;
  fs::path dest_;
  std::uint64_t budget_;
  std::set<std::string> links_;
};

}  // namespace

Result<void> extract_tar_gz(const std::filesystem::path& archive, std::string_view prefix,
                            const std::filesystem::path& dest, std::uint64_t max_unpacked_bytes) {
  GzipStream in(archive);
  if (!in.opened()) return fail("cannot open the update archive");
  std::vector<std::string> prefix_parts;
  if (!components(prefix, prefix_parts))
    return fail("invalid folder inside the update archive: " + std::string(prefix));
  return Extractor(in, prefix, dest, max_unpacked_bytes).run();
}

}  // namespace qm::update
