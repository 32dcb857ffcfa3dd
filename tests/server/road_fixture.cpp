/*
 * Runs the server inside the test process and turns the steps of its HTTP use into calls that
 * tests can chain. start() builds a new App on the same data directory and clock, so stored data
 * outlives a restart while the ports may change. account() supplies the token the other helpers
 * send; upload() gives a path, sign() turns it into a link, and start_job() passes both to the job
 * endpoint. The background worker is off by default, so a job stays queued until a test runs it.
 * Helpers check answers with EXPECT, which records a failure and carries on.
 */
#include "road_fixture.hpp"

#include <lame/lame.h>

#include <cmath>
#include <fstream>
#include <vector>

#include "auth/users.hpp"
#include "core/crypto.hpp"

namespace road {

// The stretches add up to 6.5 s, or 312000 samples, with sound from 1 to 3 s and from 4 to 5.5 s.
// Tests that list speaking stretches depend on these times.
std::string test_mp3() {
  const int rate = 48000;
  std::vector<float> pcm;
  auto quiet = [&](double s) { pcm.insert(pcm.end(), static_cast<size_t>(s * rate), 0.0005f); };
  auto voice = [&](double s) {
    for (size_t i = 0; i < static_cast<size_t>(s * rate); ++i) {
      const double t = static_cast<double>(i) / rate;
      // A 220 Hz tone whose loudness swings three times a second between 0.2 and 1.0 of its 0.3
      // peak, so it rises and falls somewhat like speech.
      pcm.push_back(static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t))));
    }
  };
  quiet(1);
  voice(2);
  quiet(1);
  voice(1.5);
  quiet(1);
  lame_global_flags* gf = lame_init();
  lame_set_num_channels(gf, 1);
  lame_set_in_samplerate(gf, rate);
  lame_set_out_samplerate(gf, rate);
  lame_set_brate(gf, 64);
  lame_set_mode(gf, MONO);
  lame_set_quality(gf, 5);
  lame_init_params(gf);
  // LAME's worst case is 1.25 bytes per sample plus 7200; the rest is spare room. Here that makes
  // 390000 + 7200 + 16384 = 413584 bytes.
  std::vector<unsigned char> out(pcm.size() * 5 / 4 + 7200 + 16384);
  int n = lame_encode_buffer_ieee_float(gf, pcm.data(), nullptr, static_cast<int>(pcm.size()), out.data(),
                                        static_cast<int>(out.size()));
  // The encoder holds back its last frames, so they are appended after the first n bytes. This
  // must happen before lame_close, or the end of the audio is lost.
  n += lame_encode_flush(gf, out.data() + n, static_cast<int>(out.size()) - n);
  lame_close(gf);
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

TempDir::TempDir() {
  // mkdtemp writes the unique name over the X's, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "ql-road-XXXXXX").string();
  path = mkdtemp(tmpl.data());
}
TempDir::~TempDir() {
  // With an error code, remove_all reports a failed removal instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(path, ec);
}

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path p = dir / name;
  // The stream is a temporary that closes at the end of this statement, so the script is complete
  // on disk before it is made executable.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

void Road::SetUp() { start(); }
void Road::TearDown() { stop(); }

// Stops the running server first, since both would use the same data directory. A given tweak
// replaces the remembered one instead of adding to it; calling without one repeats the last.
void Road::start(const std::function<void(quorella_local::Config&)>& tweak) {
  stop();
  if (tweak) tweak_ = tweak;
  quorella_local::Config cfg;
  cfg.data_dir = dir_.path / "data";
  cfg.auth_port = 0;
  cfg.api_port = 0;
  cfg.run_worker = false;
  // Runs after the defaults, so a tweak can override them, for example to turn the worker on.
  if (tweak_) tweak_(cfg);
  app_ = std::make_unique<quorella_local::App>(cfg, &clock_);
  std::string err;
  ASSERT_TRUE(app_->start(err)) << err;
}

void Road::stop() {
  if (app_) app_->stop();
  app_.reset();
}

// Reads the port at each call, so take a new client after a restart. The server must be running.
httplib::Client Road::backend() const {
  httplib::Client c("127.0.0.1", app_->auth_port());
  c.set_read_timeout(30);
  return c;
}
httplib::Client Road::web() const {
  httplib::Client c("127.0.0.1", app_->api_port());
  c.set_read_timeout(30);
  return c;
}

// Creates the user only if the address is unknown, then signs in over HTTP. A repeated call
// returns the same user with a newly requested token, as long as the password is still the fixed
// one.
Account Road::account(const std::string& name) {
  auto& ctx = app_->ctx();
  const std::string email = name + "@example.test";
  if (!quorella_local::find_user_by_email(ctx.db, email))
    quorella_local::create_user(ctx, email, quorella_local::hash_password("secret123"), "email",
                                json{{"full_name", name}}, clock_.now_ms());
  auto res = backend().Post("/auth/v1/token?grant_type=password",
                            httplib::Headers{{"apikey", ctx.cfg.anon_key}},
                            json{{"email", email}, {"password", "secret123"}}.dump(), "application/json");
  EXPECT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  auto s = json::parse(res->body);
  return {s["user"]["id"], email, s["access_token"]};
}

httplib::Headers Road::bearer(const Account& a) const {
  return {{"Authorization", "Bearer " + a.token}, {"apikey", app_->ctx().cfg.anon_key}};
}

// The counter is shared by the tests of one process, so default names don't repeat: 1-test.mp3,
// 2-test.mp3. The folder carries the account's id, which ties the object to its owner.
std::string Road::upload(const Account& a, const std::string& bytes, const std::string& name) {
  static int n = 0;
  const std::string path = "audio-temp/" + a.id + "/" + (name.empty() ? std::to_string(++n) + "-test.mp3" : name);
  auto res = backend().Post("/storage/v1/object/audio-uploads/" + path, bearer(a), bytes, "audio/mpeg");
  EXPECT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  return path;
}

std::string Road::sign(const Account& a, const std::string& path, int expires) {
  auto res = backend().Post("/storage/v1/object/sign/audio-uploads/" + path, bearer(a),
                            json{{"expiresIn", expires}}.dump(), "application/json");
  EXPECT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  return app_->ctx().storage_base() + json::parse(res->body)["signedURL"].get<std::string>();
}

json Road::job_body(const std::string& url, const std::string& path, const std::string& name) {
  return json{{"groupId", nullptr},   {"audioUrl", url},     {"storageType", "supabase"},
              {"audioPath", path},    {"audioName", name},   {"audioType", "audio/mpeg"}};
}

httplib::Result Road::post_api(const Account& a, const std::string& path, const std::string& body) {
  return web().Post(path, httplib::Headers{{"Authorization", "Bearer " + a.token}}, body, "application/json");
}

httplib::Result Road::get_api(const Account& a, const std::string& path) {
  return web().Get(path, httplib::Headers{{"Authorization", "Bearer " + a.token}});
}

// Expects 201, so the account must have no active job; a second request would be answered with 200
// and the existing job.
json Road::start_job(const Account& a) {
  const std::string path = upload(a, test_mp3());
  auto res = post_api(a, "/api/generation-jobs/audio", job_body(sign(a, path), path).dump());
  EXPECT_TRUE(res);
  EXPECT_EQ(res->status, 201) << res->body;
  return json::parse(res->body)["job"];
}

json Road::get_job(const Account& a, const std::string& id) {
  auto res = get_api(a, "/api/generation-jobs/" + id);
  EXPECT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  return json::parse(res->body);
}

}  // namespace road
