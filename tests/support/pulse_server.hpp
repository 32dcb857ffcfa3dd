// Helpers for tests that talk to the private PulseAudio server of suite 30-audio (PULSE_SERVER
// points at it): run pactl, load and unload modules, feed a sink with a tone from pacat.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace quorella::test {

inline std::string shell_out(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline int pactl(const std::string& args) { return std::system(("pactl " + args + " >/dev/null 2>&1").c_str()); }

// Loads a module and returns its index ("" on failure).
inline std::string load_module(const std::string& args) { return shell_out("pactl load-module " + args + " 2>/dev/null"); }
inline void unload_module(const std::string& id) {
  if (!id.empty()) pactl("unload-module " + id);
}

// A virtual microphone: a feed sink plus a remap source on its monitor (not itself a monitor).
struct VirtualMic {
  std::string feed_id, source_id;
  VirtualMic(const std::string& name, const std::string& description, const std::string& format, int rate,
             int channels) {
    const std::string spec = " format=" + format + " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels);
    const std::string map = channels == 1 ? " channel_map=mono master_channel_map=mono" : "";
    feed_id = load_module("module-null-sink sink_name=" + name + "_feed" + spec);
    source_id = load_module("module-remap-source source_name=" + name + " master=" + name + "_feed.monitor" + spec + map +
                            " \"source_properties=\\\"device.description='" + description +
                            "' device.class=sound\\\"\"");
  }
  void unplug() {
    unload_module(source_id);
    source_id.clear();
  }
  ~VirtualMic() {
    unload_module(source_id);
    unload_module(feed_id);
  }
};

// Writes `seconds` of a sine tone as raw mono float32le at `rate`.
inline std::filesystem::path write_tone(const std::filesystem::path& path, double seconds, double freq,
                                        int rate = 48000, float amplitude = 0.5f) {
  std::ofstream f(path, std::ios::binary);
  const auto n = static_cast<std::size_t>(seconds * rate);
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  }
  f.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(n * sizeof(float)));
  return path;
}

// pacat playing a raw mono float32le 48 kHz file into a sink; stopped by PID on destruction.
class Feeder {
 public:
  Feeder(const std::string& sink, const std::filesystem::path& raw) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string dev = "--device=" + sink;
      const std::string file = raw.string();
      ::execlp("pacat", "pacat", "-p", dev.c_str(), "--latency-msec=80", "--raw", "--format=float32le",
               "--rate=48000", "--channels=1", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Feeder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

 private:
  pid_t pid_ = -1;
};

// Polls `done` every 10 ms until it holds or `limit` passes; answers whether it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace quorella::test
