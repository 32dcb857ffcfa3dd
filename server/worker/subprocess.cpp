#include "worker/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

namespace quorella_local {

std::expected<ProcessResult, ProcessFailure> run_process(const std::vector<std::string>& argv,
                                                         const std::string& input, int timeout_s,
                                                         const std::function<bool()>& cancelled,
                                                         size_t max_out) {
  if (argv.empty()) return std::unexpected(ProcessFailure::start_failed);
  int in_pipe[2], out_pipe[2], err_pipe[2], exec_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) ||
      pipe2(exec_pipe, O_CLOEXEC))
    return std::unexpected(ProcessFailure::start_failed);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(ProcessFailure::start_failed);
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execvp(args[0], args.data());
    const int e = errno;
    (void)!write(exec_pipe[1], &e, sizeof e);
    _exit(127);
  }
  setpgid(pid, pid);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(exec_pipe[1]);
  int exec_errno = 0;
  const bool exec_failed = read(exec_pipe[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno;
  close(exec_pipe[0]);

  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  ProcessResult r;
  size_t written = 0;
  int in_fd = input.empty() ? (close(in_pipe[1]), -1) : in_pipe[1];
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  std::optional<ProcessFailure> failure;
  char buf[65536];
  while ((out_fd >= 0 || err_fd >= 0) && !failure && !exec_failed) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    poll(fds, n, 100);
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      if (fd == in_fd) {
        const ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got <= 0) {
        close(fd);
        (fd == out_fd ? out_fd : err_fd) = -1;
      } else if (fd == out_fd) {
        r.out.append(buf, static_cast<size_t>(got));
        if (r.out.size() > max_out) failure = ProcessFailure::output_too_large;
      } else {
        r.err.append(buf, static_cast<size_t>(got));
        if (r.err.size() > 2048) r.err.erase(0, r.err.size() - 2048);
      }
    }
    if (std::chrono::steady_clock::now() > deadline) failure = ProcessFailure::timed_out;
    else if (cancelled && cancelled()) failure = ProcessFailure::cancelled;
  }
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd >= 0) close(fd);
  if (failure || exec_failed) kill(-pid, SIGKILL);
  int status = 0;
  // The program may close its output and keep running: the limits still hold.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (!failure && std::chrono::steady_clock::now() > deadline) failure = ProcessFailure::timed_out;
    if (!failure && cancelled && cancelled()) failure = ProcessFailure::cancelled;
    if (failure) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (exec_failed) return std::unexpected(ProcessFailure::start_failed);
  if (failure) return std::unexpected(*failure);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace quorella_local
