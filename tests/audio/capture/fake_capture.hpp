// Scripted fakes of the platform layers and of time, for the capture threads.
//
// The threads run on a FakeClock; their FakePacer advances it instead of sleeping and then
// runs the test's script on the capture thread itself, so a scenario ("at 2.05 s the
// microphone is unplugged") plays out deterministically and in no real time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/input_host.hpp"
#include "audio/capture/output_host.hpp"
#include "audio/capture/source.hpp"
#include "audio/model/records.hpp"
#include "audio/pipeline/channel.hpp"
#include "audio/pipeline/clock.hpp"
#include "audio/pipeline/pacer.hpp"

namespace quorella::audio::fake {

using namespace std::chrono_literals;

class FakeClock final : public Clock {
 public:
  Instant now() const override { return Instant(std::chrono::nanoseconds(ns_.load())); }
  std::uint64_t wall_ms() const override { return 1'700'000'000'000ull + static_cast<std::uint64_t>(ns_.load() / 1'000'000); }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  double seconds() const { return static_cast<double>(ns_.load()) / 1e9; }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000};  // starts at 1 s, so "time 0" is never special
};

class FakePacer final : public Pacer {
 public:
  explicit FakePacer(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}
  void sleep_for(std::chrono::milliseconds d) override {
    clock_->advance(d);
    if (script) script(elapsed());
  }
  // Seconds since the pacer was made (the scenario's time line).
  double elapsed() const { return clock_->seconds() - start_; }
  std::function<void(double)> script;

 private:
  std::shared_ptr<FakeClock> clock_;
  double start_ = clock_->seconds();
};

// Notices as the controller's notifier receives them, with the scenario time of each.
struct NoticeLog {
  struct Entry { double at; Notice notice; };
  std::mutex mutex;
  std::vector<Entry> entries;
  std::function<double()> now;
  Notifier notifier() {
    return [this](const Notice& n) {
      std::lock_guard lock(mutex);
      entries.push_back({now ? now() : 0.0, n});
    };
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e.notice.message);
    return out;
  }
};

// --- audio input -------------------------------------------------------------------------

struct FakeMic {
  HostDevice device;
  bool present = true;
  std::optional<std::string> build_error, start_error;
};

class FakeInputHost;

class FakeInputStream final : public InputStream {
 public:
  FakeInputStream(FakeInputHost& host, std::string key, InputDataCallback d, InputErrorCallback e,
                  std::optional<std::string> start_error)
      : host_(host), key_(std::move(key)), data_(std::move(d)), error_(std::move(e)), start_error_(std::move(start_error)) {}
  ~FakeInputStream() override;
  std::expected<void, std::string> start() override {
    if (start_error_) return std::unexpected(*start_error_);
    started_ = true;
    return {};
  }
  FakeInputHost& host_;
  std::string key_;
  InputDataCallback data_;
  InputErrorCallback error_;
  std::optional<std::string> start_error_;
  bool started_ = false;
};

class FakeInputHost final : public InputHost {
 public:
  std::vector<FakeMic> mics;
  std::string default_key;
  std::optional<std::string> enumeration_error;
  std::vector<FakeInputStream*> live;  // streams not yet released
  int opened = 0, released = 0;
  int attempts = 0;                    // build_stream calls, failed ones included
  std::vector<InputConfig> asked;      // the configuration of every stream built

  FakeMic* mic(const std::string& key) {
    for (auto& m : mics) if (m.device.key == key) return &m;
    return nullptr;
  }
  FakeInputStream* stream_of(const std::string& key) {
    for (auto* s : live) if (s->key_ == key) return s;
    return nullptr;
  }
  // Delivers interleaved samples to the live stream of `key`, when it runs.
  void deliver(const std::string& key, const float* data, std::size_t samples) {
    if (auto* s = stream_of(key); s && s->started_) s->data_(data, samples);
  }
  void unplug(const std::string& key) {
    mic(key)->present = false;
    if (auto* s = stream_of(key)) s->error_("Entity killed");
  }

  std::string_view uid_scheme() const override { return "fake"; }
  std::expected<std::vector<HostDevice>, std::string> devices() override {
    if (enumeration_error) return std::unexpected(*enumeration_error);
    std::vector<HostDevice> out;
    for (auto& m : mics) if (m.present) out.push_back(m.device);
    return out;
  }
  std::optional<HostDevice> default_input() override {
    auto* m = mic(default_key);
    if (m == nullptr || !m->present || !m->device.input) return std::nullopt;
    return m->device;
  }
  std::expected<std::unique_ptr<InputStream>, std::string> build_stream(const HostDevice& d, const InputConfig& config,
                                                                        InputDataCallback on_data,
                                                                        InputErrorCallback on_error) override {
    ++attempts;
    auto* m = mic(d.key);
    if (m == nullptr || !m->present) return std::unexpected(std::string("No such entity"));
    if (m->build_error) return std::unexpected(*m->build_error);
    asked.push_back(config);
    auto s = std::make_unique<FakeInputStream>(*this, d.key, std::move(on_data), std::move(on_error), m->start_error);
    live.push_back(s.get());
    ++opened;
    return s;
  }
};

inline FakeInputStream::~FakeInputStream() {
  std::erase(host_.live, this);
  ++host_.released;
}

inline FakeMic mic(std::string key, std::optional<std::string> name, bool input = true) {
  FakeMic m;
  m.device = HostDevice{key, key, std::move(name), input};
  return m;
}

// --- system audio ------------------------------------------------------------------------

class FakeOutputHost;

class FakeTap final : public PlatformTap {
 public:
  FakeTap(FakeOutputHost& host, std::string uid) : host_(host), uid_(std::move(uid)) {}
  ~FakeTap() override;
  std::expected<TapFormat, TapError> format() override;
  std::expected<void, TapError> start(IoContext* context) override;
  std::optional<double> nominal_rate() override;
  bool failed() const override { return broken; }

  FakeOutputHost& host_;
  std::string uid_;
  IoContext* io = nullptr;
  bool broken = false;
};

class FakeOutputHost final : public OutputHost {
 public:
  std::string default_uid = "speakers";
  std::optional<TapError> uid_error;
  int fail_next_mounts = 0;  // create_tap fails this many times with `mount_failure`
  TapError mount_failure{TapStep::CreateTap, "denied"};
  std::optional<TapError> start_error;
  TapFormat format{};
  std::optional<double> rate = 48000.0;
  FakeTap* live = nullptr;
  std::vector<std::string> mounted;  // output uid of every successful mount, in order
  int released = 0;
  std::optional<std::uint64_t> changes;  // output_changes(); none: the platform cannot tell
  int uid_questions = 0;                 // calls of default_output_uid()

  // Plays samples into the live tap, as the platform's IO callback would.
  void play(const std::vector<float>& samples) {
    if (live && live->io) io_deliver(live->io, samples.data(), samples.size() * sizeof(float));
  }

  std::string_view platform_name() const override { return "FakeAudio"; }
  std::expected<std::string, TapError> default_output_uid() override {
    ++uid_questions;
    if (uid_error) return std::unexpected(*uid_error);
    return default_uid;
  }
  std::optional<std::uint64_t> output_changes() override { return changes; }
  std::expected<std::unique_ptr<PlatformTap>, TapError> create_tap(const std::string& uid) override {
    if (fail_next_mounts > 0) {
      --fail_next_mounts;
      return std::unexpected(mount_failure);
    }
    auto t = std::make_unique<FakeTap>(*this, uid);
    return t;
  }
};

inline FakeTap::~FakeTap() {
  if (host_.live == this) host_.live = nullptr;
  ++host_.released;
}
inline std::expected<TapFormat, TapError> FakeTap::format() { return host_.format; }
inline std::expected<void, TapError> FakeTap::start(IoContext* context) {
  if (host_.start_error) return std::unexpected(*host_.start_error);
  io = context;
  host_.live = this;
  host_.mounted.push_back(uid_);
  return {};
}
inline std::optional<double> FakeTap::nominal_rate() { return host_.rate; }

// Every chunk waiting in the channel.
inline std::vector<Chunk> drain_all(ChunkReceiver& rx) {
  std::vector<Chunk> out;
  Chunk c;
  while (rx.try_receive(c) == Received::Item) out.push_back(std::move(c));
  return out;
}

}  // namespace quorella::audio::fake
