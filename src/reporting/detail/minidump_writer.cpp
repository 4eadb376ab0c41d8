#include "reporting/detail/minidump_writer.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qm::reporting::detail {

namespace {

// Stream types of the format, plus the Linux extension carrying /proc/<pid>/maps.
constexpr std::uint32_t kThreadList = 3, kModuleList = 4, kMemoryList = 5, kException = 6, kSystemInfo = 7;
constexpr std::uint32_t kLinuxMaps = 0x47670009;
constexpr std::uint32_t kContextAmd64Size = 1232;
constexpr std::uint64_t kMaxStack = 256 * 1024;      // the crashing thread
constexpr std::uint64_t kMaxOtherStack = 64 * 1024;  // every other thread

class Buffer {
 public:
  std::uint32_t pos() const { return static_cast<std::uint32_t>(data_.size()); }
  void align(std::size_t n) {
    while (data_.size() % n) data_.push_back(0);
  }
  std::uint32_t reserve(std::size_t n) {
    auto at = pos();
    data_.resize(data_.size() + n, 0);
    return at;
  }
  template <class T>
  void put_at(std::uint32_t at, T v) {
    std::memcpy(data_.data() + at, &v, sizeof v);
  }
  void bytes_at(std::uint32_t at, const void* p, std::size_t n) { std::memcpy(data_.data() + at, p, n); }
  template <class T>
  void put(T v) {
    put_at(reserve(sizeof v), v);
  }
  void bytes(const void* p, std::size_t n) {
    auto at = reserve(n);
    if (n) std::memcpy(data_.data() + at, p, n);
  }
  // A length-prefixed UTF-16LE text (ASCII/UTF-8 bytes widened; names here are paths).
  std::uint32_t string(std::string_view s) {
    align(4);
    auto at = pos();
    put<std::uint32_t>(static_cast<std::uint32_t>(s.size() * 2));
    for (unsigned char c : s) put<std::uint16_t>(c);
    put<std::uint16_t>(0);
    return at;
  }
  const std::vector<char>& data() const { return data_; }

 private:
  std::vector<char> data_;
};

struct Mapping {
  std::uint64_t start = 0, end = 0, offset = 0;
  bool exec = false;
  std::string path;
};

std::vector<Mapping> parse_maps(const std::string& text) {
  std::vector<Mapping> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    Mapping m;
    char perms[8] = {};
    unsigned long long s = 0, e = 0, off = 0;
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &s, &e, perms, &off, &path_at) < 4)
      continue;
    m.start = s;
    m.end = e;
    m.offset = off;
    m.exec = perms[2] == 'x';
    if (path_at > 0 && static_cast<std::size_t>(path_at) < line.size())
      m.path = line.substr(static_cast<std::size_t>(path_at));
    out.push_back(std::move(m));
  }
  return out;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The GNU build id from the file's note segments; empty when there is none.
std::vector<std::uint8_t> elf_build_id(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!f.read(reinterpret_cast<char*>(&eh), sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum > 256)
    return {};
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    f.seekg(static_cast<std::streamoff>(eh.e_phoff + i * sizeof ph));
    if (!f.read(reinterpret_cast<char*>(&ph), sizeof ph)) return {};
    if (ph.p_type != PT_NOTE || ph.p_filesz > 65536) continue;
    std::vector<char> notes(ph.p_filesz);
    f.seekg(static_cast<std::streamoff>(ph.p_offset));
    if (!f.read(notes.data(), static_cast<std::streamsize>(notes.size()))) continue;
    std::size_t p = 0;
    while (p + sizeof(Elf64_Nhdr) <= notes.size()) {
      Elf64_Nhdr nh{};
      std::memcpy(&nh, notes.data() + p, sizeof nh);
      std::size_t name_at = p + sizeof nh, desc_at = name_at + ((nh.n_namesz + 3) & ~3u);
      std::size_t next = desc_at + ((nh.n_descsz + 3) & ~3u);
      if (next > notes.size()) break;
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 &&
          std::memcmp(notes.data() + name_at, "GNU", 4) == 0)
        return {notes.begin() + static_cast<std::ptrdiff_t>(desc_at),
                notes.begin() + static_cast<std::ptrdiff_t>(desc_at + nh.n_descsz)};
      p = next;
    }
  }
  return {};
}

struct Module {
  std::uint64_t base = 0, end = 0;
  std::string path;
};

// File-backed mappings grouped per file; a file counts as a module when it has code mapped.
std::vector<Module> modules_of(const std::vector<Mapping>& maps) {
  std::vector<Module> out;
  std::map<std::string, std::size_t> index;
  std::map<std::string, bool> has_exec;
  for (const auto& m : maps) {
    if (m.path.empty() || m.path.front() != '/') continue;
    auto [it, inserted] = index.try_emplace(m.path, out.size());
    if (inserted) out.push_back({m.start - std::min(m.offset, m.start), m.end, m.path});
    auto& mod = out[it->second];
    mod.base = std::min(mod.base, m.start - std::min(m.offset, m.start));
    mod.end = std::max(mod.end, m.end);
    has_exec[m.path] = has_exec[m.path] || m.exec;
  }
  std::erase_if(out, [&](const Module& m) { return !has_exec[m.path]; });
  return out;
}

#if defined(__x86_64__)
// One thread's registers in the order of the format's x86-64 context, and its stack.
struct ThreadState {
  pid_t tid = 0;
  std::uint64_t gp[17] = {};  // rax rcx rdx rbx rsp rbp rsi rdi r8-r15 rip
  std::uint32_t eflags = 0;
  std::uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
  bool has_fp = false;
  unsigned char fxsave[512] = {};
  std::uint32_t mxcsr = 0;
  std::uint64_t stack_start = 0;
  std::vector<char> stack;
};

ThreadState from_crash(const CrashMessage& c) {
  ThreadState t;
  t.tid = c.tid;
  const auto& g = c.context.uc_mcontext.gregs;
  const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI, REG_R8,
                       REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (std::size_t i = 0; i < std::size(order); ++i) t.gp[i] = static_cast<std::uint64_t>(g[order[i]]);
  t.eflags = static_cast<std::uint32_t>(g[REG_EFL]);
  auto csgsfs = static_cast<std::uint64_t>(g[REG_CSGSFS]);
  t.cs = static_cast<std::uint16_t>(csgsfs & 0xffff);
  t.gs = static_cast<std::uint16_t>((csgsfs >> 16) & 0xffff);
  t.fs = static_cast<std::uint16_t>((csgsfs >> 32) & 0xffff);
  if (c.has_fpstate) {
    static_assert(sizeof(c.fpstate) == sizeof(t.fxsave), "the FXSAVE area of the context");
    std::memcpy(t.fxsave, &c.fpstate, sizeof t.fxsave);
    t.mxcsr = c.fpstate.mxcsr;
    t.has_fp = true;
  }
  return t;
}

// Stops another thread of the crashed process just long enough to read its registers.
std::optional<ThreadState> from_ptrace(pid_t tid) {
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return std::nullopt;
  std::optional<ThreadState> out;
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0) {
    int status = 0;
    bool stopped = false;
    for (int i = 0; i < 200 && !stopped; ++i) {
      auto r = ::waitpid(tid, &status, __WALL | WNOHANG);
      if (r == tid) stopped = WIFSTOPPED(status);
      if (r < 0) break;
      if (!stopped) ::usleep(5000);
    }
    user_regs_struct regs{};
    if (stopped && ::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0) {
      ThreadState t;
      t.tid = tid;
      const unsigned long long gp[] = {regs.rax, regs.rcx, regs.rdx, regs.rbx, regs.rsp, regs.rbp,
                                       regs.rsi, regs.rdi, regs.r8,  regs.r9,  regs.r10, regs.r11,
                                       regs.r12, regs.r13, regs.r14, regs.r15, regs.rip};
      for (std::size_t i = 0; i < std::size(gp); ++i) t.gp[i] = gp[i];
      t.eflags = static_cast<std::uint32_t>(regs.eflags);
      t.cs = static_cast<std::uint16_t>(regs.cs);
      t.ds = static_cast<std::uint16_t>(regs.ds);
      t.es = static_cast<std::uint16_t>(regs.es);
      t.fs = static_cast<std::uint16_t>(regs.fs);
      t.gs = static_cast<std::uint16_t>(regs.gs);
      t.ss = static_cast<std::uint16_t>(regs.ss);
      user_fpregs_struct fp{};
      if (::ptrace(PTRACE_GETFPREGS, tid, nullptr, &fp) == 0) {
        static_assert(sizeof fp == sizeof t.fxsave, "the FXSAVE area of the context");
        std::memcpy(t.fxsave, &fp, sizeof t.fxsave);
        t.mxcsr = fp.mxcsr;
        t.has_fp = true;
      }
      out = std::move(t);
    }
  }
  return out;  // the caller reads the stack, then detaches
}

void detach(pid_t tid) {
  ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
}

void write_context(Buffer& b, std::uint32_t at, const ThreadState& t) {
  b.put_at<std::uint32_t>(at + 48, 0x0010000f);  // AMD64: control, integer, segments, floating point
  b.put_at<std::uint32_t>(at + 52, t.mxcsr);
  const std::uint16_t segs[] = {t.cs, t.ds, t.es, t.fs, t.gs, t.ss};
  for (std::size_t i = 0; i < std::size(segs); ++i)
    b.put_at<std::uint16_t>(at + 56 + 2 * static_cast<std::uint32_t>(i), segs[i]);
  b.put_at<std::uint32_t>(at + 68, t.eflags);
  for (std::size_t i = 0; i < std::size(t.gp); ++i)
    b.put_at<std::uint64_t>(at + 120 + 8 * static_cast<std::uint32_t>(i), t.gp[i]);
  if (t.has_fp) b.bytes_at(at + 256, t.fxsave, sizeof t.fxsave);
}

// The stack from below the red zone to the end of its mapping, at most `limit` bytes. Left
// empty (starting at the stack pointer) where it cannot be read: an overflowed stack points
// into its guard page.
void read_stack(int mem_fd, const std::vector<Mapping>& maps, ThreadState& t, std::uint64_t limit) {
  const std::uint64_t sp = t.gp[4];
  t.stack_start = sp;
  t.stack.clear();
  for (const auto& m : maps) {
    if (sp < m.start || sp >= m.end) continue;
    t.stack_start = std::max(m.start, (sp - std::min<std::uint64_t>(sp, 128)) & ~std::uint64_t{15});
    t.stack.resize(std::min(m.end, t.stack_start + limit) - t.stack_start);
    auto n = ::pread(mem_fd, t.stack.data(), t.stack.size(), static_cast<off_t>(t.stack_start));
    t.stack.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (t.stack.empty()) t.stack_start = sp;
    return;
  }
}

std::vector<pid_t> other_threads(pid_t pid, pid_t crashed) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    auto name = e.path().filename().string();
    char* end = nullptr;
    long tid = std::strtol(name.c_str(), &end, 10);
    if (end && *end == '\0' && tid > 0 && tid != crashed) out.push_back(static_cast<pid_t>(tid));
  }
  return out;
}
#endif

}  // namespace

Result<void> write_minidump(const CrashMessage& crash, const std::filesystem::path& path) {
#if !defined(__x86_64__)
  (void)crash;
  (void)path;
  return qm::fail("minidumps are written on x86-64 only");
#else
  const std::string proc = fmt::format("/proc/{}", crash.pid);
  std::string maps_text = read_text(proc + "/maps");
  if (maps_text.empty()) return qm::fail("cannot read the crashed process's memory map");
  auto maps = parse_maps(maps_text);
  auto modules = modules_of(maps);
  int mem_fd = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem_fd < 0) return qm::fail("cannot open the crashed process's memory");

  // The crashing thread first, with the state its handler handed over; then every other thread.
  std::vector<ThreadState> threads{from_crash(crash)};
  read_stack(mem_fd, maps, threads[0], kMaxStack);
  for (pid_t tid : other_threads(crash.pid, crash.tid)) {
    auto t = from_ptrace(tid);
    if (t) {
      read_stack(mem_fd, maps, *t, kMaxOtherStack);
      threads.push_back(std::move(*t));
    }
    detach(tid);
  }
  ::close(mem_fd);

  Buffer b;
  constexpr std::uint32_t kStreams = 6;
  b.reserve(32);
  const std::uint32_t dir = b.reserve(12 * kStreams);
  std::uint32_t stream_no = 0;
  auto directory = [&](std::uint32_t type, std::uint32_t at) {
    std::uint32_t d = dir + 12 * stream_no++;
    b.put_at(d, type);
    b.put_at(d + 4, b.pos() - at);
    b.put_at(d + 8, at);
  };

  // Shared payloads: each thread's context and stack bytes.
  std::vector<std::uint32_t> ctx_at, stack_at;
  for (const auto& t : threads) {
    b.align(16);
    ctx_at.push_back(b.reserve(kContextAmd64Size));
    write_context(b, ctx_at.back(), t);
    b.align(16);
    stack_at.push_back(b.pos());
    b.bytes(t.stack.data(), t.stack.size());
  }
  auto memory_descriptor = [&](std::size_t i) {
    b.put<std::uint64_t>(threads[i].stack_start);
    b.put<std::uint32_t>(static_cast<std::uint32_t>(threads[i].stack.size()));
    b.put<std::uint32_t>(threads[i].stack.empty() ? 0 : stack_at[i]);
  };

  // Thread list.
  b.align(8);
  auto at = b.pos();
  b.put<std::uint32_t>(static_cast<std::uint32_t>(threads.size()));
  for (std::size_t i = 0; i < threads.size(); ++i) {
    b.put<std::uint32_t>(static_cast<std::uint32_t>(threads[i].tid));
    b.put<std::uint32_t>(0);  // suspend count
    b.put<std::uint32_t>(0);  // priority class
    b.put<std::uint32_t>(0);  // priority
    b.put<std::uint64_t>(0);  // thread environment block
    memory_descriptor(i);
    b.put<std::uint32_t>(kContextAmd64Size);
    b.put<std::uint32_t>(ctx_at[i]);
  }
  directory(kThreadList, at);

  // Memory list: the same stacks, those that could be read.
  b.align(8);
  at = b.pos();
  b.put<std::uint32_t>(static_cast<std::uint32_t>(
      std::count_if(threads.begin(), threads.end(), [](const ThreadState& t) { return !t.stack.empty(); })));
  for (std::size_t i = 0; i < threads.size(); ++i)
    if (!threads[i].stack.empty()) memory_descriptor(i);
  directory(kMemoryList, at);

  // Exception: signal number, signal code and fault address, as other Linux writers record them.
  b.align(8);
  at = b.pos();
  b.put<std::uint32_t>(static_cast<std::uint32_t>(crash.tid));
  b.put<std::uint32_t>(0);
  b.put<std::uint32_t>(static_cast<std::uint32_t>(crash.signo));
  b.put<std::uint32_t>(static_cast<std::uint32_t>(crash.code));
  b.put<std::uint64_t>(0);
  b.put<std::uint64_t>(crash.fault_address);
  b.put<std::uint32_t>(0);
  b.put<std::uint32_t>(0);
  b.reserve(15 * 8);
  b.put<std::uint32_t>(kContextAmd64Size);
  b.put<std::uint32_t>(ctx_at[0]);
  directory(kException, at);
  // System info.
  utsname u{};
  uname(&u);
  unsigned major = 0, minor = 0, build = 0;
  std::sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
  auto csd = b.string(fmt::format("{} {} {}", u.sysname, u.release, u.version));
  b.align(8);
  at = b.pos();
  b.put<std::uint16_t>(9);  // AMD64
  b.put<std::uint16_t>(0);
  b.put<std::uint16_t>(0);
  b.put<std::uint8_t>(
      static_cast<std::uint8_t>(std::min<long>(255, std::max<long>(1, sysconf(_SC_NPROCESSORS_ONLN)))));
  b.put<std::uint8_t>(0);
  b.put<std::uint32_t>(major);
  b.put<std::uint32_t>(minor);
  b.put<std::uint32_t>(build);
  b.put<std::uint32_t>(0x8201);  // Linux
  b.put<std::uint32_t>(csd);
  b.put<std::uint16_t>(0);
  b.put<std::uint16_t>(0);
  b.reserve(24);  // CPU information
  directory(kSystemInfo, at);

  // Module list: names and code-view records (ELF build ids) first, then the entries.
  std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, std::uint32_t> > >
      extras;  // name, cv rva+size
  for (const auto& m : modules) {
    auto name = b.string(m.path);
    b.align(4);
    auto cv = b.pos();
    b.put<std::uint32_t>(0x4270454c);  // "BpEL": the ELF build id follows
    auto id = elf_build_id(m.path);
    b.bytes(id.data(), id.size());
    extras.push_back({name, {cv, b.pos() - cv}});
  }
  b.align(8);
  at = b.pos();
  b.put<std::uint32_t>(static_cast<std::uint32_t>(modules.size()));
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const auto& m = modules[i];
    b.put<std::uint64_t>(m.base);
    b.put<std::uint32_t>(static_cast<std::uint32_t>(m.end - m.base));
    b.put<std::uint32_t>(0);  // checksum
    b.put<std::uint32_t>(0);  // time stamp
    b.put<std::uint32_t>(extras[i].first);
    b.reserve(52);  // version info
    b.put<std::uint32_t>(extras[i].second.second);
    b.put<std::uint32_t>(extras[i].second.first);
    b.reserve(8 + 16);  // misc record, reserved
  }
  directory(kModuleList, at);

  // The raw memory map, for symbolication of what the module list leaves out.
  at = b.pos();
  b.bytes(maps_text.data(), maps_text.size());
  directory(kLinuxMaps, at);

  // Header.
  b.put_at<std::uint32_t>(0, 0x504d444d);  // "MDMP"
  b.put_at<std::uint32_t>(4, 0xa793);
  b.put_at<std::uint32_t>(8, stream_no);
  b.put_at<std::uint32_t>(12, dir);
  b.put_at<std::uint32_t>(20, static_cast<std::uint32_t>(std::time(nullptr)));

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return qm::fail(fmt::format("cannot create the minidump {}", path.string()));
  const char* p = b.data().data();
  std::size_t left = b.data().size();
  while (left > 0) {
    auto n = ::write(fd, p, left);
    if (n <= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return qm::fail("cannot write the minidump");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return qm::fail("cannot write the minidump");
  return {};
#endif
}

}  // namespace qm::reporting::detail
