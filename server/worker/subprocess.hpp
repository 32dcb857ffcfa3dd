// Running an operator-configured program without a shell: fork/exec of an argv, text in on
// stdin, text out on stdout, a time limit, and cancellation (the process group is killed).
#pragma once
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace quorella_local {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;  // the last 2 KB of stderr
};

enum class ProcessFailure { start_failed, timed_out, cancelled, output_too_large };

// Runs argv[0] (searched in PATH) with `input` on stdin; stdout is capped at `max_out` bytes.
// `cancelled` is polled about every 100 ms.
std::expected<ProcessResult, ProcessFailure> run_process(const std::vector<std::string>& argv,
                                                         const std::string& input, int timeout_s,
                                                         const std::function<bool()>& cancelled,
                                                         size_t max_out = 8 * 1024 * 1024);

}  // namespace quorella_local
