// A quorella-local instance on free loopback ports with a temporary data directory, plus the
// HTTP steps of the app's road (sign in, upload, sign, create job, save minutes).
#pragma once
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app.hpp"

namespace road {

namespace fs = std::filesystem;
using nlohmann::json;

// MP3 (48 kHz mono): 1 s quiet, 2 s voice-like tone, 1 s quiet, 1.5 s tone, 1 s quiet.
std::string test_mp3();
// A temporary folder removed with the object.
struct TempDir {
  TempDir();
  ~TempDir();
  fs::path path;
};

struct Account {
  std::string id;
  std::string email;
  std::string token;
};

class Road : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts (or restarts) the server on the data directory with `cfg` changes applied.
  void start(const std::function<void(quorella_local::Config&)>& tweak = {});
  void stop();

  Account account(const std::string& name);
  httplib::Headers bearer(const Account& a) const;
  // Uploads the test MP3 under the account's folder; returns the object path.
  std::string upload(const Account& a, const std::string& bytes, const std::string& name = "");
  // The signed link as the client builds it (origin + /storage/v1 + signedURL).
  std::string sign(const Account& a, const std::string& path, int expires = 7200);
  json job_body(const std::string& url, const std::string& path, const std::string& name = "Comité.mp3");
  httplib::Result post_api(const Account& a, const std::string& path, const std::string& body);
  httplib::Result get_api(const Account& a, const std::string& path);
  // Uploads, signs and creates a job; returns the answer's `job`.
  json start_job(const Account& a);
  json get_job(const Account& a, const std::string& id);

  httplib::Client backend() const;
  httplib::Client web() const;

  TempDir dir_;
  quorella_local::ManualClock clock_;
  std::unique_ptr<quorella_local::App> app_;
  std::function<void(quorella_local::Config&)> tweak_;
};

// Writes an executable shell script (test programs for the worker).
fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body);

}  // namespace road
