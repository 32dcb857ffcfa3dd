// Settings of one quorella-local instance (command-line options, see cli.cpp).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorella_local {

// The development public client key (anon key). Public by design; documented in server/README.md
// and used by the app's default build. Override with --anon-key or QUORELLA_ANON_KEY.
inline constexpr const char* kDefaultAnonKey =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJpc3MiOiJxdW9yZWxsYS1sb2NhbCIsInJlZiI6InF1b3JlbGxhLWRldjAxIiwicm9sZSI6ImFub24iLCJpYXQiOjE3"
    "NjU4MDAwMDAsImV4cCI6MjA4MTE2MDAwMH0."
    "7zDqCVBvrpFhJvLSmPZg6BdoWUq_MKamoJZm2SfhEN4";

inline constexpr int kDefaultAuthPort = 54321;
inline constexpr int kDefaultApiPort = 3000;

struct Config {
  std::filesystem::path data_dir;
  std::string host = "127.0.0.1";
  int auth_port = kDefaultAuthPort;  // 0 = any free port
  int api_port = kDefaultApiPort;    // 0 = any free port
  std::string anon_key = kDefaultAnonKey;
  bool auto_confirm = false;
  // Origins as clients see them; empty = http://{host}:{port} once the ports are bound.
  std::string public_url;
  std::string site_url;
  // Extra origins allowed to call the backend and the API from a page (CORS).
  std::vector<std::string> cors_origins;
  // Where the public bucket "app-releases" is served from; empty = {data_dir}/releases.
  std::filesystem::path releases_dir;

  int64_t access_ttl_s = 3600;
  int64_t flow_ttl_s = 300;
  int64_t email_link_ttl_s = 24 * 3600;
  int64_t mail_interval_s = 60;
  int64_t max_upload_bytes = 52428800;
  int signin_failures_allowed = 20;  // per address within 5 minutes, then "Request rate limit reached"

  // Connections, per listening port (core/http.hpp ConnectionLimits).
  int max_connections = 256;
  int connections_per_client = 64;  // from one client address at once
  int head_timeout_s = 10;          // a whole request head
  int read_timeout_s = 10;          // any single wait for body bytes

  // Generation worker.
  std::vector<std::string> transcribe_cmd;  // argv; "{wav}" is replaced, else the path is appended
  int transcribe_timeout_s = 1800;
  std::vector<std::string> draft_cmd;  // argv; reads the transcript on stdin, prints Markdown
  std::string draft_url;               // OpenAI-compatible chat completions URL on loopback
  std::string draft_model;             // model name sent to draft_url / reported for draft_cmd
  int draft_timeout_s = 600;
  bool run_worker = true;
};

}  // namespace quorella_local
