#include "worker/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace quorella_local {

namespace {

// An owned file descriptor: closed when reset or dropped, so every way out of run_process
// (early returns, exceptions) closes what it opened.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return true;
}

// The started program's process group: killed and reaped when dropped unless already reaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill_group();
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  pid_t pid() const { return pid_; }
  void kill_group() const { ::kill(-pid_, SIGKILL); }
  // The exit status once the program has ended; nullopt while it runs.
  std::optional<int> poll_exit() {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return status;
    }
    return std::nullopt;
  }
  int wait_exit() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// Writing to a program that has already ended raises SIGPIPE in the writing thread. It is held
// back on this thread while the program runs and consumed afterwards, so the caller's process
// lives whatever its own disposition of SIGPIPE.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;
  ~SigpipeHold() {
    if (sigismember(&old_, SIGPIPE)) return;  // the caller holds it back already
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
};

}  // namespace

std::expected<ProcessResult, ProcessFailure> run_process(const std::vector<std::string>& argv,
                                                         const std::string& input, int timeout_s,
                                                         const std::function<bool()>& cancelled,
                                                         size_t max_out) {
  if (argv.empty()) return std::unexpected(ProcessFailure::start_failed);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Pipe in, out, err, exec_report;
  if (!make_pipe(in) || !make_pipe(out) || !make_pipe(err) || !make_pipe(exec_report))
    return std::unexpected(ProcessFailure::start_failed);
  SigpipeHold hold;

  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(ProcessFailure::start_failed);
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in.read.get(), 0);
    dup2(out.write.get(), 1);
    dup2(err.write.get(), 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execvp(args[0], args.data());
    const int e = errno;
    (void)!write(exec_report.write.get(), &e, sizeof e);
    _exit(127);
  }
  Child child(pid);
  setpgid(pid, pid);
  in.read.reset();
  out.write.reset();
  err.write.reset();
  exec_report.write.reset();
  // The report pipe closes on a successful exec (close-on-exec) or carries exec's errno.
  int exec_errno = 0;
  ssize_t got_report;
  do {
    got_report = read(exec_report.read.get(), &exec_errno, sizeof exec_errno);
  } while (got_report < 0 && errno == EINTR);
  exec_report.read.reset();
  if (got_report == sizeof exec_errno) return std::unexpected(ProcessFailure::start_failed);

  Fd& to_program = in.write;
  Fd& from_out = out.read;
  Fd& from_err = err.read;
  if (input.empty()) to_program.reset();
  else fcntl(to_program.get(), F_SETFL, O_NONBLOCK);
  ProcessResult r;
  size_t written = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  std::optional<ProcessFailure> failure;
  char buf[65536];
  while ((from_out.open() || from_err.open()) && !failure) {
    pollfd fds[3];
    Fd* owners[3];
    int n = 0;
    if (from_out.open()) owners[n] = &from_out, fds[n++] = {from_out.get(), POLLIN, 0};
    if (from_err.open()) owners[n] = &from_err, fds[n++] = {from_err.get(), POLLIN, 0};
    if (to_program.open()) owners[n] = &to_program, fds[n++] = {to_program.get(), POLLOUT, 0};
    poll(fds, static_cast<nfds_t>(n), 100);
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      Fd& fd = *owners[i];
      if (&fd == &to_program) {
        const ssize_t w = write(fd.get(), input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // The program closed its input (EPIPE) or it failed otherwise: stop feeding it.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written >= input.size()) fd.reset();
        continue;
      }
      const ssize_t got = read(fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fd.reset();
      } else if (&fd == &from_out) {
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
  to_program.reset();
  from_out.reset();
  from_err.reset();
  // The program may close its output and keep running: the limits still hold.
  std::optional<int> status;
  while (!failure && !(status = child.poll_exit())) {
    if (std::chrono::steady_clock::now() > deadline) failure = ProcessFailure::timed_out;
    else if (cancelled && cancelled()) failure = ProcessFailure::cancelled;
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (failure) {
    child.kill_group();
    child.wait_exit();
    return std::unexpected(*failure);
  }
  r.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return r;
}

}  // namespace quorella_local
