// What the benchmarks measure besides wall time: resident memory, and counts of the calling
// thread that the machine's load does not change (instructions in user space and in the kernel,
// page faults, voluntary context switches) beside its CPU time.
#pragma once

#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quorella::bench {

// Resident memory of the process now, MB.
inline double rss_mb() {
  long pages = 0, resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

// Highest resident memory of the process so far, MB.
inline double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e6;  // ru_maxrss is in KiB
}

// One reading of the calling thread's counts; differences of two readings are what a piece of
// work cost. Instructions need perf events (perf_event_paranoid, or root for the kernel's);
// a count the system refuses reads as -1 in every reading.
struct Counts {
  double cpu_s = 0.0;
  std::int64_t user_instructions = -1;
  std::int64_t kernel_instructions = -1;
  std::int64_t faults = 0;             // minor and major page faults
  std::int64_t voluntary_switches = 0;  // the thread waited (a sync, a full pipe)

  Counts operator-(const Counts& earlier) const {
    auto minus = [](std::int64_t a, std::int64_t b) { return a < 0 || b < 0 ? -1 : a - b; };
    return {cpu_s - earlier.cpu_s, minus(user_instructions, earlier.user_instructions),
            minus(kernel_instructions, earlier.kernel_instructions), faults - earlier.faults,
            voluntary_switches - earlier.voluntary_switches};
  }
  Counts& operator+=(const Counts& more) {
    auto plus = [](std::int64_t a, std::int64_t b) { return a < 0 || b < 0 ? -1 : a + b; };
    cpu_s += more.cpu_s;
    user_instructions = plus(user_instructions, more.user_instructions);
    kernel_instructions = plus(kernel_instructions, more.kernel_instructions);
    faults += more.faults;
    voluntary_switches += more.voluntary_switches;
    return *this;
  }
};

// The counters of the thread that creates it; read them with `now()` on that same thread.
class ThreadCounters {
 public:
  ThreadCounters() {
    user_ = open_instructions(true);
    kernel_ = open_instructions(false);
  }
  ~ThreadCounters() {
    if (user_ >= 0) close(user_);
    if (kernel_ >= 0) close(kernel_);
  }
  ThreadCounters(const ThreadCounters&) = delete;
  ThreadCounters& operator=(const ThreadCounters&) = delete;

  Counts now() const {
    Counts c;
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    c.cpu_s = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
    c.user_instructions = read_counter(user_);
    c.kernel_instructions = read_counter(kernel_);
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    c.faults = usage.ru_minflt + usage.ru_majflt;
    c.voluntary_switches = usage.ru_nvcsw;
    return c;
  }

 private:
  static int open_instructions(bool user) {
    perf_event_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = user ? 1 : 0;
    attr.exclude_user = user ? 0 : 1;
    attr.exclude_hv = 1;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  }
  static std::int64_t read_counter(int fd) {
    std::uint64_t value = 0;
    if (fd < 0 || read(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) return -1;
    return static_cast<std::int64_t>(value);
  }
  int user_ = -1;
  int kernel_ = -1;
};

}  // namespace quorella::bench
