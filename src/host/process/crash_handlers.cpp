#include "host/process/crash_handlers.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <new>

namespace host {

namespace {

CrashLogService* g_service = nullptr;
char g_log_path[4096];
long g_utc_offset = 0;  // seconds east of UTC, taken at install
std::atomic<bool> g_crashing{false};

struct FatalSignal {
  int sig;
  const char* text;  // the entry's message
};

constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "signal SIGSEGV: segmentation violation"},
    {SIGBUS, "signal SIGBUS: bus error"},
    {SIGFPE, "signal SIGFPE: floating-point exception"},
    {SIGILL, "signal SIGILL: illegal instruction"},
    {SIGABRT, "signal SIGABRT: abort"},
};

// What follows runs inside a signal handler: no allocation, no locks, no
// stdio; only write(2) and arithmetic.

struct Buf {
  char data[512];
  size_t len = 0;
  void Put(const char* s) {
    while (*s && len < sizeof data) data[len++] = *s++;
  }
  void Num(long v, int width) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 && n < 20);
    while (n < width) tmp[n++] = '0';
    while (n > 0 && len < sizeof data) data[len++] = tmp[--n];
  }
};

// "2025-03-01T16:15:30+08:00" from the clock and the offset taken at
// install (the days-from-civil inverse, since localtime isn't safe here).
void PutTime(Buf& b) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long long t = ts.tv_sec + g_utc_offset;
  long long days = t / 86400, secs = t % 86400;
  if (secs < 0) secs += 86400, --days;
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  long long doe = days - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  long long y = yoe + era * 400 + (m <= 2);
  b.Num(static_cast<long>(y), 4);
  b.Put("-");
  b.Num(static_cast<long>(m), 2);
  b.Put("-");
  b.Num(static_cast<long>(d), 2);
  b.Put("T");
  b.Num(static_cast<long>(secs / 3600), 2);
  b.Put(":");
  b.Num(static_cast<long>(secs / 60 % 60), 2);
  b.Put(":");
  b.Num(static_cast<long>(secs % 60), 2);
  if (g_utc_offset == 0) {
    b.Put("Z");
    return;
  }
  long off = g_utc_offset < 0 ? -g_utc_offset : g_utc_offset;
  b.Put(g_utc_offset < 0 ? "-" : "+");
  b.Num(off / 3600, 2);
  b.Put(":");
  b.Num(off / 60 % 60, 2);
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void OnFatalSignal(int sig) {
  int saved_errno = errno;
  if (g_crashing.exchange(true)) {
    // Another thread is recording its crash and will end the process.
    for (;;) ::pause();
  }
  const char* text = "fatal signal";
  for (const auto& f : kFatalSignals)
    if (f.sig == sig) text = f.text;

  Buf head;
  head.Put("[");
  PutTime(head);
  head.Put("] ");
  head.Put(text);
  head.Put("\nURL: app-panic\nUserAgent: desktop-client\nStack:\n");

  void* frames[64];
  int n = ::backtrace(frames, 64);
  int fd = ::open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    WriteAll(fd, head.data, head.len);
    ::backtrace_symbols_fd(frames, n, fd);  // one line each
    WriteAll(fd, "--------------------------------\n", 33);
    ::close(fd);
  }
  Buf line;
  line.Put("[CrashLogService] \xF0\x9F\x9A\xA8 PANIC DETECTED: ");
  line.Put(text);
  line.Put("\n");
  WriteAll(STDERR_FILENO, line.data, line.len);

  // Ends the process the way the signal would have: a fault re-runs the
  // faulting instruction, a raised signal is delivered once we return.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved_errno;
}

[[noreturn]] void OnTerminate() {
  std::string text = "terminate called without an active exception";
  if (auto panic = std::current_exception()) text = PanicValueText(panic);
  if (!g_crashing.exchange(true) && g_service) g_service->HandlePanic(text);
  // No copy could be started, or a crash is already being recorded.
  ::_exit(1);
}

void InstallAltStack() {
  static char stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = sizeof stack;
  ::sigaltstack(&ss, nullptr);
}

// The signal stack of one thread, from its start to its end.
class ThreadAltStack {
 public:
  static constexpr size_t kSize = 64 * 1024;
  ThreadAltStack() {
    void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = p;
    ss.ss_size = kSize;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(p, kSize);
      return;
    }
    mem_ = p;
  }
  ~ThreadAltStack() {
    if (!mem_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mem_, kSize);
  }
  ThreadAltStack(const ThreadAltStack&) = delete;
  ThreadAltStack& operator=(const ThreadAltStack&) = delete;

 private:
  void* mem_ = nullptr;
};

struct ThreadStart {
  void* (*fn)(void*);
  void* arg;
};

void* RunWithAltStack(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  ThreadAltStack alt;
  return start.fn(start.arg);
}

}  // namespace

}  // namespace host

// A signal stack belongs to one thread, and a stack overflow can only be
// recorded on one. Threads start in our code, Boost's and the C++ library's,
// so every start passes here (this definition takes the C library's place)
// and gets a signal stack for its lifetime.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  auto* start = new (std::nothrow) host::ThreadStart{fn, arg};
  if (!start) return real(thread, attr, fn, arg);
  int rc = real(thread, attr, host::RunWithAltStack, start);
  if (rc != 0) delete start;
  return rc;
}

namespace host {

void InstallCrashHandlers(CrashLogService* service) {
  g_service = service;
  std::string path = service->log_file_path().string();
  std::strncpy(g_log_path, path.c_str(), sizeof g_log_path - 1);

  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  g_utc_offset = tm.tm_gmtoff;

  // The unwinder loads lazily and may allocate the first time; do that now
  // rather than inside a handler.
  void* warm[4];
  ::backtrace(warm, 4);

  std::set_terminate(OnTerminate);
  InstallAltStack();
  for (const auto& f : kFatalSignals) {
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK;
    ::sigaction(f.sig, &sa, nullptr);
  }
}

}  // namespace host
