// What every request handler and the worker share: settings, clock, database and keys.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/db.hpp"

namespace quorella_local {

class AuthGuards;

struct Ctx {
  Config cfg;
  const Clock& clock;
  Db& db;
  std::string jwt_secret;  // signs access tokens
  std::string link_key;    // signs storage links (derived from jwt_secret)
  std::function<void()> wake_worker = [] {};
  // Sign-in failure and mail pacing state of this instance (auth/guards.hpp; made on first use).
  std::shared_ptr<AuthGuards> auth_guards = nullptr;

  std::string auth_base() const { return cfg.public_url + "/auth/v1"; }
  std::string storage_base() const { return cfg.public_url + "/storage/v1"; }
};

}  // namespace quorella_local
