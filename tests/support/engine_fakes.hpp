// Fakes of the engine's surroundings for tests: an event sink that keeps what it receives, a
// scripted save dialog and a scripted microphone list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture/source.hpp"
#include "audio/commands/router.hpp"
#include "audio/model/records.hpp"

namespace quorella::test {

struct Event {
  std::string name;
  std::string payload;
};

// Keeps every event; thread-safe. `wait_for` lets a test wait for an event sent by an engine
// thread (bounded, generous: it is not a timing assertion).
class EventLog final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(payload_json)});
    }
    changed_.notify_all();
  }

  std::vector<Event> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& e : events_) {
      if (e.name == name) found.push_back(e.payload);
    }
    return found;
  }
  std::size_t count(std::string_view name) const { return payloads(name).size(); }
  bool wait_for(std::string_view name, std::size_t n = 1, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& e : events_) seen += e.name == name;
      return seen >= n;
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// Answers each `ask` with `answer` and remembers what it was asked.
class ScriptedSaveDialog final : public SaveDialog {
 public:
  std::optional<std::filesystem::path> answer;
  std::vector<std::string> asked;  // "proposed|filter|extension"

  std::optional<std::filesystem::path> ask(std::string_view proposed_name, std::string_view filter_name,
                                           std::string_view filter_extension) override {
    std::lock_guard lock(mutex_);
    asked.push_back(std::string(proposed_name) + "|" + std::string(filter_name) + "|" + std::string(filter_extension));
    return answer;
  }

 private:
  std::mutex mutex_;
};

class FakeDeviceLister final : public audio::DeviceLister {
 public:
  audio::Result<std::vector<audio::InputDevice>> answer;
  audio::Result<std::vector<audio::InputDevice>> input_devices() override { return answer; }
};

}  // namespace quorella::test
