#include "minidump_reader.h"

#include <cstring>

namespace qm::test {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  template <class T>
  Result<T> at(std::uint64_t off) const {
    if (off > b_.size() || sizeof(T) > b_.size() - off) return qm::fail("read past the end of the dump");
    T v;
    std::memcpy(&v, b_.data() + off, sizeof v);
    return v;
  }
  Result<std::string_view> range(std::uint64_t off, std::uint64_t n) const {
    if (off > b_.size() || n > b_.size() - off) return qm::fail("range past the end of the dump");
    return b_.substr(off, n);
  }
  Result<std::string> utf16(std::uint32_t rva) const {
    auto len = at<std::uint32_t>(rva);
    if (!len) return std::unexpected(len.error());
    auto r = range(rva + 4ull, *len);
    if (!r) return std::unexpected(r.error());
    std::string out;
    for (std::size_t i = 0; i + 1 < r->size(); i += 2) {
      auto c = static_cast<unsigned char>((*r)[i]) | (static_cast<unsigned char>((*r)[i + 1]) << 8);
      out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
  }

 private:
  std::string_view b_;
};

}  // namespace

Result<Minidump> Minidump::parse(std::string_view bytes) {
  Reader r(bytes);
  Minidump d;
  TRY_LET(sig, r.at<std::uint32_t>(0));
  if (sig != 0x504d444d) return qm::fail("no MDMP signature");
  TRY_LET(version, r.at<std::uint32_t>(4));
  if ((version & 0xffff) != 0xa793) return qm::fail("unknown minidump version");
  TRY_LET(count, r.at<std::uint32_t>(8));
  TRY_LET(dir, r.at<std::uint32_t>(12));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t e = dir + 12ull * i;
    TRY_LET(type, r.at<std::uint32_t>(e));
    TRY_LET(size, r.at<std::uint32_t>(e + 4));
    TRY_LET(rva, r.at<std::uint32_t>(e + 8));
    TRY_LET(body, r.range(rva, size));
    d.stream_types.push_back(type);
    if (type == 3) {  // thread list
      TRY_LET(n, r.at<std::uint32_t>(rva));
      if (4ull + 48ull * n > body.size()) return qm::fail("thread list larger than its stream");
      for (std::uint32_t t = 0; t < n; ++t) {
        std::uint64_t p = rva + 4ull + 48ull * t;
        MinidumpThread th;
        TRY_LET(id, r.at<std::uint32_t>(p));
        TRY_LET(start, r.at<std::uint64_t>(p + 24));
        TRY_LET(ssize, r.at<std::uint32_t>(p + 32));
        TRY_LET(srva, r.at<std::uint32_t>(p + 36));
        TRY_LET(csize, r.at<std::uint32_t>(p + 40));
        TRY_LET(crva, r.at<std::uint32_t>(p + 44));
        TRY_LET(stack, r.range(srva, ssize));
        if (csize < 1232) return qm::fail("thread context too small for x86-64");
        TRY_LET(flags, r.at<std::uint32_t>(crva + 48ull));
        if ((flags & 0x00100000) == 0) return qm::fail("thread context is not x86-64");
        TRY_LET(rsp, r.at<std::uint64_t>(crva + 152ull));
        TRY_LET(rip, r.at<std::uint64_t>(crva + 248ull));
        th.id = id;
        th.stack_start = start;
        th.stack = std::string(stack);
        th.rsp = rsp;
        th.rip = rip;
        d.threads.push_back(std::move(th));
      }
    } else if (type == 4) {  // module list
      TRY_LET(n, r.at<std::uint32_t>(rva));
      if (4ull + 108ull * n > body.size()) return qm::fail("module list larger than its stream");
      for (std::uint32_t m = 0; m < n; ++m) {
        std::uint64_t p = rva + 4ull + 108ull * m;
        MinidumpModule mod;
        TRY_LET(base, r.at<std::uint64_t>(p));
        TRY_LET(msize, r.at<std::uint32_t>(p + 8));
        TRY_LET(name_rva, r.at<std::uint32_t>(p + 20));
        TRY_LET(name, r.utf16(name_rva));
        TRY_LET(cv_size, r.at<std::uint32_t>(p + 76));
        TRY_LET(cv_rva, r.at<std::uint32_t>(p + 80));
        mod.base = base;
        mod.size = msize;
        mod.name = name;
        if (cv_size > 4) {
          TRY_LET(cv_sig, r.at<std::uint32_t>(cv_rva));
          TRY_LET(cv, r.range(cv_rva + 4ull, cv_size - 4ull));
          if (cv_sig == 0x4270454c) mod.build_id = std::string(cv);
        }
        d.modules.push_back(std::move(mod));
      }
    } else if (type == 6) {  // exception
      TRY_LET(tid, r.at<std::uint32_t>(rva));
      TRY_LET(code, r.at<std::uint32_t>(rva + 8ull));
      TRY_LET(addr, r.at<std::uint64_t>(rva + 24ull));
      d.exception_thread = tid;
      d.exception_code = code;
      d.exception_address = addr;
    } else if (type == 7) {  // system info
      TRY_LET(arch, r.at<std::uint16_t>(rva));
      TRY_LET(platform, r.at<std::uint32_t>(rva + 20ull));
      d.architecture = arch;
      d.platform = platform;
    } else if (type == 0x47670009) {
      d.linux_maps = std::string(body);
    }
  }
  return d;
}

}  // namespace qm::test
