// Running programs leaves no descriptor behind, however the program or the start fails: the
// descriptors of this process are counted in /proc/self/fd before and after many runs.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <set>

#include "worker/subprocess.hpp"

namespace ql = quorella_local;

namespace {
// The descriptors open in this process (not counting the one that reads the list).
std::set<int> open_fds() {
  std::set<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return fds;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
  fds.erase(dirfd(d));
  closedir(d);
  return fds;
}

// The descriptor limit that leaves exactly `spare` free descriptor numbers below it.
rlim_t limit_leaving(int spare) {
  const std::set<int> used = open_fds();
  rlim_t limit = 0;
  for (int free = 0; free < spare || used.contains(static_cast<int>(limit)); ++limit)
    if (!used.contains(static_cast<int>(limit))) ++free;
  return limit;
}

const auto never = [] { return false; };
}  // namespace

TEST(Subprocess, FailingProgramsLeaveNoDescriptorOpen) {
  using ql::ProcessFailure;
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string input;
    std::function<bool()> cancelled;
    std::optional<ProcessFailure> failure;  // else the exit code below
    int exit_code;
  };
  const std::string big(1 << 20, 'x');
  const std::vector<Case> cases = {
      {"missing program", {"/no/such/program"}, "texto", never, ProcessFailure::start_failed, 0},
      {"not a program", {"/"}, "", never, ProcessFailure::start_failed, 0},
      {"exits at once, input unread", {"true"}, big, never, std::nullopt, 0},
      {"fails at once, input unread", {"sh", "-c", "exit 3"}, big, never, std::nullopt, 3},
      {"closes its output, then exits", {"sh", "-c", "exec >&- 2>&-; cat >/dev/null"}, big, never, std::nullopt, 0},
      {"kills itself", {"sh", "-c", "echo a; echo b >&2; kill -KILL $$"}, "", never, std::nullopt, -1},
      {"killed while reading its input", {"sh", "-c", "head -c 10 >/dev/null; kill -KILL $$"}, big, never, std::nullopt, -1},
      {"too much output", {"yes"}, "", never, ProcessFailure::output_too_large, 0},
      {"cancelled", {"sleep", "30"}, big, [] { return true; }, ProcessFailure::cancelled, 0},
  };
  const std::set<int> before = open_fds();
  for (int round = 0; round < 25; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto r = ql::run_process(c.argv, c.input, 30, c.cancelled, 1 << 16);
      if (c.failure) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), *c.failure);
      } else {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exit_code, c.exit_code);
      }
    }
  }
  // Closing its output does not end the limits: the time limit still stops it.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ql::run_process({"sh", "-c", "exec >&- 2>&-; sleep 30"}, "", 1, never).error(),
              ProcessFailure::timed_out);
  EXPECT_EQ(open_fds(), before);
}

TEST(Subprocess, RunningOutOfDescriptorsAtEveryStepLeaksNone) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::set<int> before = open_fds();
  // Four pipes take eight descriptors: with fewer spare, one of them cannot be made.
  for (int spare = 0; spare <= 10; ++spare) {
    SCOPED_TRACE(spare);
    rlimit low = saved;
    low.rlim_cur = limit_leaving(spare);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    auto r = ql::run_process({"true"}, "texto", 30, never);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (spare < 8) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ql::ProcessFailure::start_failed);
    }
    EXPECT_EQ(open_fds(), before);
  }
}
