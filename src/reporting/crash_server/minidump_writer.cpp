#include "reporting/crash_server/minidump_writer.h"

#include <cpuid.h>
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
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qm::reporting::detail {

namespace {

// Stream types of the format, plus the Linux extension carrying /proc/<pid>/maps.
constexpr std::uint32_t kThreadList = 3, kModuleList = 4, kMemoryList = 5, kException = 6, kSystemInfo = 7,
                        kMiscInfo = 15, kThreadNames = 24;
constexpr std::uint32_t kLinuxMaps = 0x47670009;
constexpr std::uint32_t kStreams = 8;  // as many as the writer below adds
constexpr std::uint32_t kHeaderSize = 32;
constexpr std::uint32_t kContextAmd64Size = 1232;
// The crashing thread's whole stack, so that the walk of an overflow reaches the frames that
// started the recursion (a thread's stack is 8 MiB by default); every other thread's top.
constexpr std::uint64_t kMaxStack = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxOtherStack = 64 * 1024;
// How far below a stack an overflowed stack pointer may lie: the kernel's default gap below the
// main thread's stack, into which it does not grow.
constexpr std::uint64_t kStackGuardGap = 1024 * 1024;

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
  bool readable = false, writable = false, exec = false;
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
    m.readable = perms[0] == 'r';
    m.writable = perms[1] == 'w';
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

// An ELF image read through pread: a file (at offset 0) or one mapped in the crashed process's
// memory (at its load address), whose layout in memory follows its file offsets.
class ElfImage {
 public:
  ElfImage(int fd, std::uint64_t base) : fd_(fd), base_(base) {
    if (!read(0, &eh_, sizeof eh_) || std::memcmp(eh_.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh_.e_ident[EI_CLASS] != ELFCLASS64 || eh_.e_phentsize != sizeof(Elf64_Phdr) || eh_.e_phnum > 256)
      return;
    phdrs_.resize(eh_.e_phnum);
    if (!read(eh_.e_phoff, phdrs_.data(), phdrs_.size() * sizeof(Elf64_Phdr))) phdrs_.clear();
  }

  // The GNU build id from the note segments; empty when there is none.
  std::vector<std::uint8_t> build_id() const {
    for (const auto& ph : phdrs_) {
      if (ph.p_type != PT_NOTE || ph.p_filesz > 65536) continue;
      std::vector<char> notes(ph.p_filesz);
      if (!read(ph.p_offset, notes.data(), notes.size())) continue;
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

  // DT_SONAME from the dynamic segment; empty when there is none.
  std::string soname() const {
    for (const auto& ph : phdrs_) {
      if (ph.p_type != PT_DYNAMIC || ph.p_filesz > 65536) continue;
      std::vector<Elf64_Dyn> dyn(ph.p_filesz / sizeof(Elf64_Dyn));
      if (!read(ph.p_offset, dyn.data(), dyn.size() * sizeof(Elf64_Dyn))) return {};
      std::optional<std::uint64_t> strtab, name;
      for (const auto& d : dyn) {
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
        if (d.d_tag == DT_SONAME) name = d.d_un.d_val;
      }
      auto at = strtab ? file_offset(*strtab) : std::nullopt;
      if (!at || !name) return {};
      char text[256] = {};
      if (!read(*at + *name, text, sizeof text - 1, /*partial=*/true)) return {};
      return text;
    }
    return {};
  }

 private:
  std::optional<std::uint64_t> file_offset(std::uint64_t vaddr) const {
    for (const auto& ph : phdrs_)
      if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr && vaddr < ph.p_vaddr + ph.p_filesz)
        return vaddr - ph.p_vaddr + ph.p_offset;
    return std::nullopt;
  }
  bool read(std::uint64_t offset, void* out, std::size_t size, bool partial = false) const {
    auto n = ::pread(fd_, out, size, static_cast<off_t>(base_ + offset));
    return partial ? n > 0 : n == static_cast<ssize_t>(size);
  }

  int fd_;
  std::uint64_t base_;
  Elf64_Ehdr eh_{};
  std::vector<Elf64_Phdr> phdrs_;
};

struct Module {
  std::uint64_t base = 0, end = 0;
  std::string path;  // where its ELF image is read: the file, or empty for the vDSO in memory
  std::string name;  // as written
  std::vector<std::uint8_t> build_id;
};

// File-backed mappings grouped per file; a file counts as a module when it has code mapped. A
// shared library is named by its SONAME in its folder, as symbol stores file it, where the file
// is called otherwise (libfoo.so.1 for libfoo.so.1.2.3). The kernel's vDSO is one too.
std::vector<Module> modules_of(const std::vector<Mapping>& maps) {
  std::vector<Module> out;
  std::map<std::string, std::size_t> index;
  std::map<std::string, bool> has_exec;
  for (const auto& m : maps) {
    if (m.path == "[vdso]") {
      out.push_back({m.start, m.end, "", "linux-vdso.so.1"});
      has_exec[""] = true;
      continue;
    }
    if (m.path.empty() || m.path.front() != '/') continue;
    auto [it, inserted] = index.try_emplace(m.path, out.size());
    if (inserted) out.push_back({m.start - std::min(m.offset, m.start), m.end, m.path, m.path});
    auto& mod = out[it->second];
    mod.base = std::min(mod.base, m.start - std::min(m.offset, m.start));
    mod.end = std::max(mod.end, m.end);
    has_exec[m.path] = has_exec[m.path] || m.exec;
  }
  std::erase_if(out, [&](const Module& m) { return !has_exec[m.path]; });
  return out;
}

void identify(Module& m, int mem_fd) {
  if (m.path.empty()) {
    ElfImage image(mem_fd, m.base);
    m.build_id = image.build_id();
    if (auto soname = image.soname(); !soname.empty()) m.name = soname;
    return;
  }
  int fd = ::open(m.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ElfImage image(fd, 0);
  m.build_id = image.build_id();
  auto soname = image.soname();
  const auto slash = m.path.rfind('/');
  if (!soname.empty() && soname.find('/') == std::string::npos && m.path.substr(slash + 1) != soname)
    m.name = m.path.substr(0, slash + 1) + soname;
  ::close(fd);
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
  std::uint64_t thread_pointer = 0;  // a thread's own stack ends below it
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
  t.thread_pointer = c.thread_pointer;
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
      t.thread_pointer = regs.fs_base;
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

// The stack from below the red zone to the end of its mapping, or to the thread's own block above
// it, at most `limit` bytes. An overflowed stack has its pointer in the guard page below it (a
// thread's) or in the gap below it (the main thread's): the stack is then the readable mapping
// just above. Left empty (starting at the stack pointer) where there is none. The copy stops below
// `initial_stack`, where the kernel put the process's arguments and environment; when that place
// is not known (0), nothing of the main thread's stack mapping is copied.
void read_stack(int mem_fd, const std::vector<Mapping>& maps, ThreadState& t, std::uint64_t limit,
                std::uint64_t initial_stack) {
  const std::uint64_t sp = t.gp[4];
  t.stack_start = sp;
  t.stack.clear();
  auto holding =
      std::find_if(maps.begin(), maps.end(), [&](const Mapping& m) { return sp >= m.start && sp < m.end; });
  const Mapping* stack = nullptr;
  if (holding != maps.end() && holding->readable) {
    stack = &*holding;
    t.stack_start = std::max(stack->start, (sp - std::min<std::uint64_t>(sp, 128)) & ~std::uint64_t{15});
  } else {
    auto above = std::find_if(maps.begin(), maps.end(), [&](const Mapping& m) { return m.start > sp; });
    const bool next_to_it =
        above != maps.end() &&
        (holding != maps.end() ? above->start == holding->end : above->start - sp <= kStackGuardGap);
    const bool stack_like = next_to_it && above->readable && above->writable &&
                            (above->path.empty() || above->path.starts_with("[stack"));
    if (!stack_like) return;
    stack = &*above;
    t.stack_start = stack->start;
  }
  std::uint64_t end = stack->end;
  if (t.thread_pointer > t.stack_start && t.thread_pointer < end) end = t.thread_pointer;
  if (initial_stack >= stack->start && initial_stack < stack->end)
    end = std::min(end, initial_stack);
  else if (initial_stack == 0 && stack->path == "[stack]")
    end = t.stack_start;
  if (end <= t.stack_start) {
    t.stack_start = sp;
    return;
  }
  t.stack.resize(std::min(end, t.stack_start + limit) - t.stack_start);
  auto n = ::pread(mem_fd, t.stack.data(), t.stack.size(), static_cast<off_t>(t.stack_start));
  t.stack.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (t.stack.empty()) t.stack_start = sp;
}

// The processor this runs on, which is the crashed process's.
struct CpuIdentity {
  std::uint16_t family = 0;
  std::uint8_t model = 0, stepping = 0;
  char vendor[12] = {};
  std::uint32_t version = 0, features = 0, amd_features = 0;
};

CpuIdentity cpu_identity() {
  CpuIdentity c;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return c;
  std::memcpy(c.vendor, &ebx, 4);
  std::memcpy(c.vendor + 4, &edx, 4);
  std::memcpy(c.vendor + 8, &ecx, 4);
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    c.version = eax;
    c.features = edx;
    const unsigned family = (eax >> 8) & 0xf, model = (eax >> 4) & 0xf;
    c.family = static_cast<std::uint16_t>(family == 0xf ? family + ((eax >> 20) & 0xff) : family);
    c.model = static_cast<std::uint8_t>(family == 0x6 || family == 0xf ? model | (((eax >> 16) & 0xf) << 4)
                                                                       : model);
    c.stepping = static_cast<std::uint8_t>(eax & 0xf);
  }
  if (std::string_view(c.vendor, sizeof c.vendor) == "AuthenticAMD" &&
      __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx))
    c.amd_features = edx;
  return c;
}

// The fields of /proc/<pid>/stat from the state on (field 3 is the first), after the name, which
// is in parentheses and may hold anything.
std::vector<std::string> stat_fields(const std::string& proc) {
  const auto stat = read_text(proc + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  return {std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
}

// Where the main thread's stack began (field 28): above it lie only what the kernel put there at
// the start, the argument and environment pointers and strings among them. 0 when unknown.
std::uint64_t initial_stack_of(const std::string& proc) {
  const auto f = stat_fields(proc);
  return f.size() > 25 ? std::strtoull(f[25].c_str(), nullptr, 10) : 0;
}

// Seconds: the start as Unix time, and the processor time spent in user and kernel mode.
struct ProcessTimes {
  std::uint32_t start = 0, user = 0, kernel = 0;
};

std::optional<ProcessTimes> process_times(const std::string& proc) {
  const auto f = stat_fields(proc);
  // From the state (field 3): user time is field 14, kernel time 15, start (after boot) 22.
  if (f.size() < 20) return std::nullopt;
  std::uint64_t boot = 0;
  std::istringstream system(read_text("/proc/stat"));
  for (std::string line; std::getline(system, line);)
    if (line.starts_with("btime ")) boot = std::strtoull(line.c_str() + 6, nullptr, 10);
  const auto ticks = static_cast<std::uint64_t>(std::max(1L, sysconf(_SC_CLK_TCK)));
  auto seconds = [&](std::size_t i) { return std::strtoull(f[i].c_str(), nullptr, 10) / ticks; };
  if (boot == 0) return std::nullopt;
  return ProcessTimes{static_cast<std::uint32_t>(boot + seconds(19)), static_cast<std::uint32_t>(seconds(11)),
                      static_cast<std::uint32_t>(seconds(12))};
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

// What is read from the crashed process before anything is written.
struct Process {
  std::string proc;       // its folder under /proc
  std::string maps_text;  // its memory map as the kernel wrote it
  std::vector<Module> modules;
  std::vector<ThreadState> threads;  // the crashing one first
};

// The crashing thread first, with the state its handler handed over; then every other thread.
std::vector<ThreadState> read_threads(const CrashMessage& crash, int mem_fd, const std::vector<Mapping>& maps,
                                      std::uint64_t initial_stack) {
  std::vector<ThreadState> threads{from_crash(crash)};
  read_stack(mem_fd, maps, threads[0], kMaxStack, initial_stack);
  for (pid_t tid : other_threads(crash.pid, crash.tid)) {
    auto t = from_ptrace(tid);
    if (t) {
      read_stack(mem_fd, maps, *t, kMaxOtherStack, initial_stack);
      threads.push_back(std::move(*t));
    }
    detach(tid);
  }
  return threads;
}

Result<Process> read_process(const CrashMessage& crash) {
  Process p;
  p.proc = fmt::format("/proc/{}", crash.pid);
  p.maps_text = read_text(p.proc + "/maps");
  if (p.maps_text.empty()) return qm::fail("cannot read the crashed process's memory map");
  const auto maps = parse_maps(p.maps_text);
  p.modules = modules_of(maps);
  int mem_fd = ::open((p.proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem_fd < 0) return qm::fail("cannot open the crashed process's memory");
  for (auto& m : p.modules) identify(m, mem_fd);
  p.threads = read_threads(crash, mem_fd, maps, initial_stack_of(p.proc));
  ::close(mem_fd);
  return p;
}

// The stream directory, reserved right after the header and filled in as each stream is written.
class Directory {
 public:
  explicit Directory(Buffer& b) : b_(b), at_(b.reserve(12 * kStreams)) {}
  // Enters the stream that starts at `at` and ends where the buffer ends now.
  void add(std::uint32_t type, std::uint32_t at) {
    const std::uint32_t d = at_ + 12 * count_++;
    b_.put_at(d, type);
    b_.put_at(d + 4, b_.pos() - at);
    b_.put_at(d + 8, at);
  }
  std::uint32_t at() const { return at_; }
  std::uint32_t count() const { return count_; }

 private:
  Buffer& b_;
  std::uint32_t at_;
  std::uint32_t count_ = 0;
};

// Where each thread's context and stack bytes went: the thread and memory lists point there.
struct ThreadPayloads {
  std::vector<std::uint32_t> context_at, stack_at;
};

ThreadPayloads write_thread_payloads(Buffer& b, const std::vector<ThreadState>& threads) {
  ThreadPayloads out;
  for (const auto& t : threads) {
    b.align(16);
    out.context_at.push_back(b.reserve(kContextAmd64Size));
    write_context(b, out.context_at.back(), t);
    b.align(16);
    out.stack_at.push_back(b.pos());
    b.bytes(t.stack.data(), t.stack.size());
  }
  return out;
}

void write_memory_descriptor(Buffer& b, const ThreadState& t, std::uint32_t stack_at) {
  b.put<std::uint64_t>(t.stack_start);
  b.put<std::uint32_t>(static_cast<std::uint32_t>(t.stack.size()));
  b.put<std::uint32_t>(t.stack.empty() ? 0 : stack_at);
}

// Each stream writer returns where its stream starts.
std::uint32_t write_thread_list(Buffer& b, const std::vector<ThreadState>& threads,
                                const ThreadPayloads& payloads) {
  b.align(8);
  const auto at = b.pos();
  b.put<std::uint32_t>(static_cast<std::uint32_t>(threads.size()));
  for (std::size_t i = 0; i < threads.size(); ++i) {
    b.put<std::uint32_t>(static_cast<std::uint32_t>(threads[i].tid));
    b.put<std::uint32_t>(0);  // suspend count
    b.put<std::uint32_t>(0);  // priority class
    b.put<std::uint32_t>(0);  // priority
    b.put<std::uint64_t>(0);  // thread environment block
    write_memory_descriptor(b, threads[i], payloads.stack_at[i]);
    b.put<std::uint32_t>(kContextAmd64Size);
    b.put<std::uint32_t>(payloads.context_at[i]);
  }
  return at;
}

// The same stacks, those that could be read.
std::uint32_t write_memory_list(Buffer& b, const std::vector<ThreadState>& threads,
                                const ThreadPayloads& payloads) {
  b.align(8);
  const auto at = b.pos();
  b.put<std::uint32_t>(static_cast<std::uint32_t>(
      std::count_if(threads.begin(), threads.end(), [](const ThreadState& t) { return !t.stack.empty(); })));
  for (std::size_t i = 0; i < threads.size(); ++i)
    if (!threads[i].stack.empty()) write_memory_descriptor(b, threads[i], payloads.stack_at[i]);
  return at;
}

// Signal number, signal code and fault address, as other Linux writers record them.
std::uint32_t write_exception(Buffer& b, const CrashMessage& crash, std::uint32_t context_at) {
  b.align(8);
  const auto at = b.pos();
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
  b.put<std::uint32_t>(context_at);
  return at;
}

// As the threads named themselves.
std::uint32_t write_thread_names(Buffer& b, const std::string& proc,
                                 const std::vector<ThreadState>& threads) {
  std::vector<std::uint32_t> name_at;
  for (const auto& t : threads) {
    auto name = read_text(fmt::format("{}/task/{}/comm", proc, t.tid));
    if (!name.empty() && name.back() == '\n') name.pop_back();
    name_at.push_back(b.string(name));
  }
  b.align(4);
  const auto at = b.pos();
  b.put<std::uint32_t>(static_cast<std::uint32_t>(threads.size()));
  for (std::size_t i = 0; i < threads.size(); ++i) {
    b.put<std::uint32_t>(static_cast<std::uint32_t>(threads[i].tid));
    b.put<std::uint64_t>(name_at[i]);
  }
  return at;
}

// Process id, start time and processor times.
std::uint32_t write_misc_info(Buffer& b, pid_t pid, const std::string& proc) {
  const auto times = process_times(proc);
  b.align(4);
  const auto at = b.pos();
  b.put<std::uint32_t>(24);
  b.put<std::uint32_t>(times ? 0x3 : 0x1);  // the id, and the times when known
  b.put<std::uint32_t>(static_cast<std::uint32_t>(pid));
  b.put<std::uint32_t>(times ? times->start : 0);
  b.put<std::uint32_t>(times ? times->user : 0);
  b.put<std::uint32_t>(times ? times->kernel : 0);
  return at;
}

std::uint32_t write_system_info(Buffer& b) {
  utsname u{};
  uname(&u);
  unsigned major = 0, minor = 0, build = 0;
  std::sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
  auto csd = b.string(fmt::format("{} {} {}", u.sysname, u.release, u.version));
  b.align(8);
  const auto at = b.pos();
  const auto cpu = cpu_identity();
  b.put<std::uint16_t>(9);  // AMD64
  b.put<std::uint16_t>(cpu.family);
  b.put<std::uint16_t>(static_cast<std::uint16_t>((cpu.model << 8) | cpu.stepping));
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
  b.bytes(cpu.vendor, sizeof cpu.vendor);
  b.put<std::uint32_t>(cpu.version);
  b.put<std::uint32_t>(cpu.features);
  b.put<std::uint32_t>(cpu.amd_features);
  return at;
}

// Names and code-view records (ELF build ids) first, then the entries.
std::uint32_t write_module_list(Buffer& b, const std::vector<Module>& modules) {
  struct Extra {
    std::uint32_t name = 0, cv = 0, cv_size = 0;
  };
  std::vector<Extra> extras;
  for (const auto& m : modules) {
    auto name = b.string(m.name);
    b.align(4);
    auto cv = b.pos();
    b.put<std::uint32_t>(0x4270454c);  // "BpEL": the ELF build id follows
    b.bytes(m.build_id.data(), m.build_id.size());
    extras.push_back({name, cv, b.pos() - cv});
  }
  b.align(8);
  const auto at = b.pos();
  b.put<std::uint32_t>(static_cast<std::uint32_t>(modules.size()));
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const auto& m = modules[i];
    b.put<std::uint64_t>(m.base);
    b.put<std::uint32_t>(static_cast<std::uint32_t>(m.end - m.base));
    b.put<std::uint32_t>(0);  // checksum
    b.put<std::uint32_t>(0);  // time stamp
    b.put<std::uint32_t>(extras[i].name);
    b.reserve(52);  // version info
    b.put<std::uint32_t>(extras[i].cv_size);
    b.put<std::uint32_t>(extras[i].cv);
    b.reserve(8 + 16);  // misc record, reserved
  }
  return at;
}

// The raw memory map, for symbolication of what the module list leaves out.
std::uint32_t write_maps(Buffer& b, const std::string& maps_text) {
  const auto at = b.pos();
  b.bytes(maps_text.data(), maps_text.size());
  return at;
}

void write_header(Buffer& b, const Directory& dir) {
  b.put_at<std::uint32_t>(0, 0x504d444d);  // "MDMP"
  b.put_at<std::uint32_t>(4, 0xa793 | (std::uint32_t{kWriterRevision} << 16));
  b.put_at<std::uint32_t>(8, dir.count());
  b.put_at<std::uint32_t>(12, dir.at());
  b.put_at<std::uint32_t>(20, static_cast<std::uint32_t>(std::time(nullptr)));
}

// Created 0600, never replacing a file; removed again when it cannot be written whole.
Result<void> write_file(const std::vector<char>& bytes, const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return qm::fail(fmt::format("cannot create the minidump {}", path.string()));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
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
}
#endif

}  // namespace

Result<void> write_minidump(const CrashMessage& crash, const std::filesystem::path& path) {
#if !defined(__x86_64__)
  (void)crash;
  (void)path;
  return qm::fail("minidumps are written on x86-64 only");
#else
  auto process = read_process(crash);
  if (!process) return qm::fail(process.error());
  const auto& threads = process->threads;

  Buffer b;
  b.reserve(kHeaderSize);
  Directory dir(b);
  const auto payloads = write_thread_payloads(b, threads);
  dir.add(kThreadList, write_thread_list(b, threads, payloads));
  dir.add(kMemoryList, write_memory_list(b, threads, payloads));
  dir.add(kException, write_exception(b, crash, payloads.context_at[0]));
  dir.add(kThreadNames, write_thread_names(b, process->proc, threads));
  dir.add(kMiscInfo, write_misc_info(b, crash.pid, process->proc));
  dir.add(kSystemInfo, write_system_info(b));
  dir.add(kModuleList, write_module_list(b, process->modules));
  dir.add(kLinuxMaps, write_maps(b, process->maps_text));
  write_header(b, dir);
  return write_file(b.data(), path);
#endif
}

}  // namespace qm::reporting::detail
