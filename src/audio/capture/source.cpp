/*
 * Runs a source's body on a named thread and turns its first report, or the lack of one, into the
 * result of the start. spawn_source() puts the report promise on the new thread through
 * RecordingThread::spawn() and blocks on the matching future. An exception leaving the body is
 * logged and kept in a flag shared by thread and owner, which join() reads once the thread has
 * ended.
 */
#include "audio/capture/source.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <system_error>

namespace quorella::audio {

namespace {

// Linux refuses names over 15 bytes plus the terminator, so longer ones are cut:
// "quorella-microfono" becomes "quorella-microf".
void name_thread(pthread_t thread, std::string_view name) {
  char buffer[16] = {};
  const std::size_t n = name.size() < 15 ? name.size() : 15;
  name.copy(buffer, n);
  pthread_setname_np(thread, buffer);
}

}  // namespace

void set_thread_name(std::string_view name) { name_thread(pthread_self(), name); }

RecordingThread& RecordingThread::operator=(RecordingThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable terminates the process, so the old
    // thread is waited for first.
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    crashed_ = std::move(other.crashed_);
  }
  return *this;
}

RecordingThread::~RecordingThread() {
  if (thread_.joinable()) thread_.join();
}

std::expected<RecordingThread, std::string> RecordingThread::spawn(std::string name, std::function<void()> body) {
  RecordingThread owner;
  owner.crashed_ = std::make_shared<std::atomic<bool>>(false);
  const std::string shown = name;
  try {
    owner.thread_ = std::thread([name = std::move(name), body = std::move(body), crashed = owner.crashed_]() mutable {
      set_thread_name(name);
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[audio] el hilo %s terminó con un error: %s\n", name.c_str(), e.what());
        crashed->store(true);
      } catch (...) {
        std::fprintf(stderr, "[audio] el hilo %s terminó con un error desconocido\n", name.c_str());
        crashed->store(true);
      }
      // Release whatever the body holds (its sending end above all) before the thread ends.
      try {
        body = nullptr;
      } catch (...) {
        crashed->store(true);
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  name_thread(owner.thread_.native_handle(), shown);  // named from the start, not only once it runs
  return owner;
}

bool RecordingThread::join() {
  if (thread_.joinable()) thread_.join();
  return !(crashed_ && crashed_->load());
}

Result<StartedSource> spawn_source(const SourceTexts& texts, std::function<void(FirstReport&)> body) {
  // std::function needs a copyable callable and a promise can only be moved, hence the shared
  // pointer.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto report = promise->get_future();
  auto thread = RecordingThread::spawn(
      texts.thread_name, [body = std::move(body), promise = std::move(promise)]() mutable {
        // The report channel lives on the thread: when the thread ends without reporting, the
        // promise is broken and the starter sees it.
        FirstReport first(std::move(*promise));
        promise.reset();
        // Declared after `first` and so destroyed before it: the body's captures are gone by the
        // time an unreported end breaks the promise.
        auto run = std::move(body);
        run(first);
      });
  if (!thread) return failure(ErrorCode::internal, texts.spawn_failed + thread.error());
  Result<std::string> answer;
  try {
    answer = report.get();
  } catch (const std::future_error&) {
    thread->join();
    return failure(ErrorCode::internal, texts.never_reported);
  }
  if (!answer) {
    // The thread may still be unwinding after reporting its error; joining makes the start return
    // only once it has ended.
    thread->join();
    return std::unexpected(std::move(answer.error()));
  }
  return StartedSource{std::move(*thread), std::move(*answer)};
}

}  // namespace quorella::audio
