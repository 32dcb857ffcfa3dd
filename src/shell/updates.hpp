// The updater facility as the page reaches it (`update_check`, `update_install`): the checks and
// the download and install run on threads of their own; progress goes to the page as
// "update-progress" events ({"event":"Started","contentLength":n|null}, {"event":"Progress",
// "chunkLength":n}, {"event":"Finished"}).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio/commands/router.hpp"
#include "shell/bridge.hpp"
#include "shell/updater/updater.hpp"

namespace quorella::shell {

// The settings of this run: the build's endpoint and key, or in a build without a key the
// environment's (QUORELLA_UPDATE_PUBLIC_KEY, QUORELLA_UPDATE_ENDPOINT); this program and version.
updater::UpdaterSettings update_settings();

// The page's refusal for an updater failure.
audio::Error page_error(const updater::UpdateError& error);

class UpdateService {
 public:
  // `events` outlives the service. Removes the previous version an install kept, since this one
  // has now started.
  UpdateService(EventSink& events, updater::UpdaterSettings settings);
  ~UpdateService();  // cancels a running download and waits for the threads
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // `reply` is called once, from another thread: null or {version, notes, pubDate, installer}.
  void check(std::function<void(PageAnswer)> reply);
  // Installs the last offer (checking first when there is none). `done` is called once, from
  // another thread, with the answer and, on success, the new program to restart into.
  void install(std::function<void(PageAnswer, std::optional<std::filesystem::path>)> done);

 private:
  void spawn(std::function<void()> work);

  EventSink& events_;
  const updater::UpdaterSettings settings_;
  std::atomic<bool> cancel_{false};
  std::mutex mutex_;
  std::optional<updater::Offer> offer_;
  bool installing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorella::shell
