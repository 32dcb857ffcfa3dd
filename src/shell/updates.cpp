/*
 * Runs update checks and installs on threads of their own and turns each outcome into an answer
 * for the page. A check that finds a version stores it in offer_, and a later install works from a
 * copy of it, or checks for itself when there is none. mutex_ guards offer_, installing_ and the
 * thread list, while settings_ is const and so is read without it. The destructor raises cancel_,
 * which the download is given, and joins every thread, so work may use the service until it
 * returns.
 */
#include "shell/updates.hpp"

#include <unistd.h>

#include <cstdlib>

#include "config/identity.hpp"
#include "config/updates.hpp"
#include "config/version.hpp"

namespace quorella::shell {
namespace {

using nlohmann::ordered_json;
using updater::UpdateCode;

// A variable set to nothing counts as unset and gives the fallback.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

const char* installer_name(updater::InstallKind kind) {
  switch (kind) {
    case updater::InstallKind::self: return "self";
    case updater::InstallKind::package_manager: return "system";
    case updater::InstallKind::unmanaged: return "none";
  }
  return "none";
}

}  // namespace

updater::UpdaterSettings update_settings() {
  updater::UpdaterSettings s;
  // The key decides for both values: with one built in, neither environment variable is read, so
  // the endpoint cannot be changed apart from the key.
  if (config::kUpdatePublicKey.empty()) {
    s.public_key = env_or("QUORELLA_UPDATE_PUBLIC_KEY", "");
    s.endpoint = env_or("QUORELLA_UPDATE_ENDPOINT", config::kUpdateEndpoint);
  } else {
    s.public_key = std::string(config::kUpdatePublicKey);
    s.endpoint = std::string(config::kUpdateEndpoint);
  }
  s.running_version = config::running_version();
  // With an error code the read does not throw: if the link cannot be read, the path stays empty.
  std::error_code ec;
  s.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  return s;
}

audio::Error page_error(const updater::UpdateError& error) {
  using audio::ErrorCode;
  ErrorCode code = ErrorCode::invalid_argument;  // the offered package or manifest is not acceptable
  switch (error.code) {
    case UpdateCode::check_failed:
    case UpdateCode::download_failed:
    case UpdateCode::package_managed:
    case UpdateCode::not_installable: code = ErrorCode::unavailable; break;
    case UpdateCode::not_writable:
    case UpdateCode::disk_full:
    case UpdateCode::io: code = ErrorCode::io; break;
    case UpdateCode::busy: code = ErrorCode::busy; break;
    default: break;
  }
  return {code, error.text};
}

UpdateService::UpdateService(EventSink& events, updater::UpdaterSettings settings)
    : events_(events), settings_(std::move(settings)) {
  spawn([this] {
    // Only a program in a marked folder can be its own install, with a previous version to
    // remove: elsewhere the package query (which reads the whole package database, a few hundred
    // ms of processor while the window starts) is not asked.
    if (!updater::marked_root(settings_.executable)) return;
    const auto where = updater::locate_installation(settings_.executable, settings_.package_query);
    if (where.kind == updater::InstallKind::self) updater::confirm_started(where.root);
  });
}

UpdateService::~UpdateService() {
  // Raised before the joins so that a running download can end early. A check is not given the
  // flag, so the joins wait for it to finish.
  cancel_ = true;
  std::vector<std::thread> threads;
  {
    // The list is taken out under the lock but joined without it: the workers lock mutex_
    // themselves, and joining while holding it would deadlock.
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void UpdateService::spawn(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  threads_.emplace_back(std::move(work));
}

void UpdateService::check(std::function<void(PageAnswer)> reply) {
  spawn([this, reply = std::move(reply)] {
    // Two layers: the outer one is empty when the check failed, the inner one when it worked but
    // there is nothing to install.
    auto found = updater::check_for_update(settings_);
    if (!found) return reply(PageAnswer::failed(page_error(found.error())));
    if (!*found) return reply(PageAnswer::null());
    const auto& m = (*found)->manifest;
    ordered_json out;
    out["version"] = m.version;
    out["notes"] = m.notes ? ordered_json(*m.notes) : ordered_json(nullptr);
    out["pubDate"] = m.pub_date ? ordered_json(*m.pub_date) : ordered_json(nullptr);
    out["installer"] = installer_name((*found)->kind);
    {
      // Stored before the reply, so an install asked for in response finds this offer.
      std::lock_guard lock(mutex_);
      offer_ = **found;
    }
    reply(PageAnswer::value(out));
  });
}

void UpdateService::install(std::function<void(PageAnswer, std::optional<std::filesystem::path>)> done) {
  {
    std::lock_guard lock(mutex_);
    if (installing_) {
      return done(PageAnswer::failed(page_error({UpdateCode::busy, "La actualización ya se está instalando."})), std::nullopt);
    }
    // Set under the same lock as the test above, so two calls cannot both get through.
    installing_ = true;
  }
  spawn([this, done = std::move(done)] {
    // Each way out of the thread goes through here. The flag is cleared and the lock released
    // before done runs, so done may start another install.
    auto finish = [&](PageAnswer answer, std::optional<std::filesystem::path> program) {
      {
        std::lock_guard lock(mutex_);
        installing_ = false;
      }
      done(std::move(answer), std::move(program));
    };
    std::optional<updater::Offer> offer;
    {
      std::lock_guard lock(mutex_);
      // A copy, so a check that replaces offer_ during the download does not change what is being
      // installed.
      offer = offer_;
    }
    if (!offer) {
      auto found = updater::check_for_update(settings_);
      if (!found) return finish(PageAnswer::failed(page_error(found.error())), std::nullopt);
      if (!*found)
        return finish(PageAnswer::failed({audio::ErrorCode::not_found, "No hay ninguna actualización que instalar."}),
                      std::nullopt);
      offer = **found;
    }
    updater::DownloadEvents progress{
        [this](std::optional<std::uint64_t> total) {
          ordered_json e;
          e["event"] = "Started";
          e["contentLength"] = total ? ordered_json(*total) : ordered_json(nullptr);
          events_.emit("update-progress", e.dump());
        },
        [this](std::uint64_t piece) {
          ordered_json e;
          e["event"] = "Progress";
          e["chunkLength"] = piece;
          events_.emit("update-progress", e.dump());
        }};
    auto program = updater::download_and_install(settings_, offer->manifest, progress, {}, &cancel_);
    if (!program) return finish(PageAnswer::failed(page_error(program.error())), std::nullopt);
    // Sent only after success and ahead of the answer; a failure reaches the page through the
    // answer alone.
    events_.emit("update-progress", R"({"event":"Finished"})");
    finish(PageAnswer::null(), *program);
  });
}

}  // namespace quorella::shell
