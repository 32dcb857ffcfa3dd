#include <mutex>

#include "audio/capture/host_sources.hpp"
#include "platform/pulse/pulse.hpp"

namespace quorella::audio::pulse {

namespace {

// The connection of the running recording, shared by its two source threads (one main loop
// thread for both streams); a new one once the last user of the old one is gone.
class SharedConnection {
 public:
  std::shared_ptr<Connection> get() {
    std::lock_guard lock(mutex_);
    auto c = current_.lock();
    if (!c) {
      c = Connection::create("Quorella");
      current_ = c;
    }
    return c;
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<Connection> current_;
};

}  // namespace

std::shared_ptr<SourceFactory> make_source_factory() {
  auto shared = std::make_shared<SharedConnection>();
  return std::make_shared<HostSourceFactory>(
      [shared] { return std::shared_ptr<InputHost>(make_input_host(shared->get())); },
      [shared] { return std::shared_ptr<OutputHost>(make_output_host(shared->get())); }, sleeping_pacer(),
      [shared] { return std::shared_ptr<AppHost>(make_app_host(shared->get())); });
}

std::shared_ptr<ApplicationLister> make_application_lister() {
  return std::make_shared<HostApplicationLister>(
      [] { return std::shared_ptr<AppHost>(make_app_host(Connection::create("Quorella"))); });
}

std::shared_ptr<DeviceLister> make_device_lister() {
  return std::make_shared<HostDeviceLister>(
      [] { return std::shared_ptr<InputHost>(make_input_host(Connection::create("Quorella"))); });
}

}  // namespace quorella::audio::pulse
