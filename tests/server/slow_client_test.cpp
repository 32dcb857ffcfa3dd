// Slow and lying clients: unfinished request heads held open on both ports while every route
// still answers, declared lengths over the cap answered at once, the per-address cap giving the
// place of a waiting connection to a new one, 503 when nothing can give way, the request-head
// deadline, and TCP_NODELAY on every connection.
#include <netinet/tcp.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/http.hpp"
#include "raw_client.hpp"
#include "road_fixture.hpp"

namespace road {
namespace {

using quorella_local::GuardedServer;

// One replayable request: `web` picks the port and `run` gets a client the caller has already
// built, so the same table serves an idle server and a loaded one.
struct Call {
  std::string name;
  bool web;
  std::function<httplib::Result(httplib::Client&)> run;
};

// One request of every route family of both ports, as `a`; `tag` keeps names of runs apart.
std::vector<Call> every_route(Road& r, const Account& a, const std::string& tag,
                              const std::function<std::string(const std::string&)>& sign_path,
                              const std::string& anon) {
  // Three header sets, by what a route expects: the key alone, the key with the user's token, and
  // the token alone for the web port.
  const httplib::Headers key{{"apikey", anon}};
  const httplib::Headers auth{{"apikey", anon}, {"Authorization", "Bearer " + a.token}};
  const httplib::Headers api{{"Authorization", "Bearer " + a.token}};
  // The upload, sign, read and delete entries below all work on this one object.
  const std::string obj = "audio-temp/" + a.id + "/" + tag + ".mp3";
  const std::string mp3 = test_mp3();
  // The closures hold copies of their captures, so the id sits behind a shared pointer: what the
  // create entry writes, the get and cancel entries read. If creation fails, the placeholder stays
  // and both still send a well-formed path.
  auto job_id = std::make_shared<std::string>("00000000-0000-4000-8000-000000000000");
  // `[=]` copies path, headers and body into the returned closure, which runs long after this
  // helper has returned. `type` is copied as a pointer only, so it has to be a string literal.
  auto post = [](const std::string& path, httplib::Headers h, std::string body, const char* type = "application/json") {
    return [=](httplib::Client& c) { return c.Post(path, h, body, type); };
  };
  auto get = [](const std::string& path, httplib::Headers h = {}) {
    return [=](httplib::Client& c) { return c.Get(path, h); };
  };
  (void)r;
  // The order of the entries is the order of the requests: the object is uploaded before it is
  // signed and read, a job is created before it is fetched and cancelled, the delete follows the
  // reads, and logout comes last so that no later entry needs the token.
  return {
      {"auth health", false, get("/auth/v1/health", key)},
      {"auth settings", false, get("/auth/v1/settings", key)},
      {"auth token", false, post("/auth/v1/token?grant_type=password", key,
                                 json{{"email", a.email}, {"password", "secret123"}}.dump())},
      {"auth user", false, get("/auth/v1/user", auth)},
      {"auth user update", false, [=](httplib::Client& c) {
         return c.Put("/auth/v1/user", auth, json{{"data", {{"full_name", "Otra"}}}}.dump(), "application/json");
       }},
      {"auth signup", false, post("/auth/v1/signup", key, json{{"email", tag + "@example.test"}, {"password", "secret123"}}.dump())},
      {"auth recover", false, post("/auth/v1/recover", key, json{{"email", a.email}}.dump())},
      {"auth verify", false, get("/auth/v1/verify?token=nada&type=signup", key)},
      {"auth authorize", false, get("/auth/v1/authorize?provider=google", key)},
      {"auth unknown", false, get("/auth/v1/factors", key)},
      {"storage upload", false, post("/storage/v1/object/audio-uploads/" + obj, auth, mp3, "audio/mpeg")},
      {"storage sign", false, post("/storage/v1/object/sign/audio-uploads/" + obj, auth, json{{"expiresIn", 60}}.dump())},
      {"storage signed get", false, [=](httplib::Client& c) { return c.Get("/storage/v1" + sign_path(obj)); }},
      {"storage owner get", false, get("/storage/v1/object/authenticated/audio-uploads/" + obj, auth)},
      {"storage public get", false, get("/storage/v1/object/public/app-releases/desktop/latest.json")},
      {"storage list", false, post("/storage/v1/object/list/audio-uploads", auth, "{}")},
      {"storage status", false, get("/storage/v1/status")},
      {"api me", true, get("/api/me", api)},
      {"api active job", true, get("/api/generation-jobs/active", api)},
      {"api create job", true, [=](httplib::Client& c) {
         // The job has an object of its own, so the upload and delete entries for `obj` do not
         // touch its audio.
         const std::string path = "audio-temp/" + a.id + "/" + tag + "-job.mp3";
         // Signing happens when the entry runs, not when the table is built. The leading "!" tells
         // `sign_path` to store the object first and to return a full link.
         auto res = c.Post("/api/generation-jobs/audio", api,
                           json{{"groupId", nullptr}, {"audioUrl", sign_path("!" + path)}, {"storageType", "supabase"},
                                {"audioPath", path}, {"audioName", "Comité.mp3"}, {"audioType", "audio/mpeg"}}
                               .dump(),
                           "application/json");
         // The id is kept only from a successful answer; an error body has no job to read. `res`
         // is tested first because a failed connection leaves no response at all.
         if (res && res->status < 300) *job_id = json::parse(res->body)["job"]["id"];
         return res;
       }},
      {"api get job", true, [=](httplib::Client& c) { return c.Get("/api/generation-jobs/" + *job_id, api); }},
      {"api cancel job", true, [=](httplib::Client& c) {
         return c.Post("/api/generation-jobs/" + *job_id + "/cancel", api, "", "application/json");
       }},
      {"api save minutes", true, post("/api/actas", api, json{{"title", "Acta " + tag}, {"content", "# Acta\n\nTexto"}}.dump())},
      {"api list minutes", true, get("/api/actas?limit=50", api)},
      {"page root", true, get("/")},
      {"page login", true, get("/login")},
      {"page login post", true, post("/login", {}, "email=" + a.email + "&password=mal", "application/x-www-form-urlencoded")},
      {"page dashboard", true, get("/dashboard")},
      {"page minutes", true, get("/actas/00000000-0000-4000-8000-000000000000")},
      {"page terms", true, get("/terminos")},
      {"page privacy", true, get("/privacidad")},
      {"page callback", true, get("/auth/callback")},
      {"page update password", true, get("/auth/update-password")},
      {"storage delete", false, [=](httplib::Client& c) {
         return c.Delete("/storage/v1/object/audio-uploads", auth, json{{"prefixes", {obj}}}.dump(), "application/json");
       }},
      {"auth logout", false, post("/auth/v1/logout?scope=local", auth, "")},
  };
}

// Fixture for the tests against the whole server, where both ports are driven over real sockets.
class SlowClients : public Road {
 protected:
  // Runs every route as a fresh account; returns "name status" lines.
  std::vector<std::string> run_every_route(const std::string& tag) {
    // Each run signs in its own account, because the routes change its state: they update the
    // user, save minutes and log out.
    const Account a = account(tag);
    const std::string anon = app_->ctx().cfg.anon_key;
    // The account is copied and the rest captured by reference. That holds because the closures
    // run in the loop below, while this function's locals are still alive.
    auto sign_path = [&, a](const std::string& which) {
      // "!path": stored first (for the job), then signed; the job takes the full link.
      const bool for_job = which[0] == '!';
      const std::string path = for_job ? which.substr(1) : which;
      // Only the last segment is handed on: "audio-temp/<id>/uno-job.mp3" gives "uno-job.mp3".
      if (for_job) upload(a, test_mp3(), path.substr(path.rfind('/') + 1));
      auto res = backend().Post("/storage/v1/object/sign/audio-uploads/" + path, bearer(a),
                                json{{"expiresIn", 600}}.dump(), "application/json");
      // A failed signing yields "/x" instead of an exception, so the route is still requested and
      // its odd status shows up in the comparison.
      const std::string rel = res && res->status == 200 ? json::parse(res->body)["signedURL"].get<std::string>() : "/x";
      return for_job ? app_->ctx().storage_base() + rel : rel;
    };
    std::vector<std::string> out;
    for (auto& call : every_route(*this, a, tag, sign_path, anon)) {
      // A client per route means a connection per route, so under load each request has to win a
      // place of its own.
      httplib::Client c = call.web ? web() : backend();
      // A starved route ends as a "no answer" line after a minute instead of hanging the test.
      c.set_read_timeout(60);
      auto res = call.run(c);
      out.push_back(call.name + " " + (res ? std::to_string(res->status) : "no answer: " + httplib::to_string(res.error())));
    }
    return out;
  }
};

// The quiet run is the yardstick: the same routes are run again under load and have to give the
// same statuses, whatever those are.
TEST_F(SlowClients, UnfinishedHeadsOnBothPortsLeaveEveryRouteAnswering) {
  start([](quorella_local::Config& cfg) {
    cfg.head_timeout_s = 600;  // the held connections stay for the whole test
    cfg.read_timeout_s = 600;
  });
  // Taken before any connection is held, and under another tag than the loaded run, so names from
  // the two do not collide.
  const auto quiet = run_every_route("uno");

  // More unfinished heads than one address may hold, on each port.
  std::vector<std::unique_ptr<RawClient>> held;
  // Seventy on each port is six more than the 64 checked at the end, so the server has to drop
  // some of them even before the routes are requested.
  for (int port : {app_->auth_port(), app_->api_port()}) {
    for (int i = 0; i < 70; ++i) {
      held.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(held.back()->connected());
      // Two kinds of unfinished head take turns: a single byte of the method, and a head that
      // stops inside a header line. Neither has the blank line that would end it.
      held.back()->send(i % 2 ? "G" : "POST /api/actas HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    }
  }
  const auto loaded = run_every_route("dos");
  // The loop below indexes both lists with one counter, so unequal lengths have to stop the test
  // here.
  ASSERT_EQ(loaded.size(), quiet.size());
  for (size_t i = 0; i < quiet.size(); ++i) {
    // Without this check, a route failing in both runs would give two equal "no answer" lines and
    // pass.
    EXPECT_EQ(quiet[i].find("no answer"), std::string::npos) << quiet[i];
    EXPECT_EQ(loaded[i], quiet[i]);
  }
  // The cap is left at its default here. All connections come from this machine, so the total per
  // port is held to what one address may have.
  EXPECT_LE(app_->backend_connections(), 64u);
  EXPECT_LE(app_->web_connections(), 64u);
  // Stopping does not wait for the held connections.
  stop();
}

// Each head promises a body that does not come or a length that makes no sense. An answer that
// arrives at all shows that the server judged the head alone.
TEST_F(SlowClients, LyingLengthsAreAnsweredAtOnce) {
  // Only the guard can answer: every wait for the client would last ten minutes.
  start([](quorella_local::Config& cfg) {
    cfg.head_timeout_s = 600;
    cfg.read_timeout_s = 600;
  });
  const Account ana = account("ana");
  const std::string up = "/storage/v1/object/audio-uploads/audio-temp/" + ana.id + "/grande.mp3";
  // The key and token are valid, so a refusal comes from the length and not from the sign-in.
  const std::string hdr = "Host: 127.0.0.1\r\napikey: " + app_->ctx().cfg.anon_key + "\r\nAuthorization: Bearer " + ana.token + "\r\n";
  // `status` is compared with the start of the answer, and `body` may stand anywhere in it.
  struct Case {
    const char* name;
    bool web;
    std::string head;
    const char* status;
    const char* body;
  };
  // 2147483648 is 2^31, one more than a signed 32-bit integer holds. 8388609 is 8 * 1024 * 1024 +
  // 1, the first length over 8 MB. The expected texts differ because each route family words its
  // errors in its own format.
  const Case cases[] = {
      {"storage upload of 2 GB", false, "POST " + up + " HTTP/1.1\r\n" + hdr + "Content-Type: audio/mpeg\r\nContent-Length: 2147483648\r\n\r\n",
       "HTTP/1.1 413", "\"code\":\"EntityTooLarge\""},
      {"same with Expect", false, "PUT " + up + " HTTP/1.1\r\n" + hdr + "Expect: 100-continue\r\nContent-Length: 2147483648\r\n\r\n",
       "HTTP/1.1 413", "EntityTooLarge"},
      {"auth body of 2 GB", false, "POST /auth/v1/token?grant_type=password HTTP/1.1\r\n" + hdr + "Content-Length: 2147483648\r\n\r\n",
       "HTTP/1.1 413", "request_too_large"},
      {"api body of 2 GB", true, "POST /api/actas HTTP/1.1\r\n" + hdr + "Content-Length: 2147483648\r\n\r\n", "HTTP/1.1 413",
       "demasiado grande"},
      {"page form just over 8 MB", true, "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 8388609\r\n\r\n", "HTTP/1.1 413",
       "demasiado grande"},
      {"length not a number", false, "POST /auth/v1/token HTTP/1.1\r\n" + hdr + "Content-Length: abc\r\n\r\n", "HTTP/1.1 400",
       "Invalid Content-Length"},
      {"negative length", true, "POST /api/actas HTTP/1.1\r\n" + hdr + "Content-Length: -1\r\n\r\n", "HTTP/1.1 400", "no es válida"},
      {"two lengths", false, "POST " + up + " HTTP/1.1\r\n" + hdr + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "HTTP/1.1 400", "InvalidRequest"},
  };
  for (const auto& c : cases) {
    RawClient raw(c.web ? app_->api_port() : app_->auth_port());
    // Five bytes follow the head, so a body has begun but falls far short of 2 GB. In the "two
    // lengths" case they fit the first length exactly, and the request is still refused.
    ASSERT_TRUE(raw.send(c.head + "12345")) << c.name;
    // The answer, then the end of the connection: the rest of the body is never waited for.
    const std::string got = raw.read_until_closed(120);
    EXPECT_FALSE(raw.timed_out()) << c.name;
    // `rfind(text, 0)` can match only at position 0, which makes it a test for a prefix.
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << c.name << ": " << got;
    EXPECT_NE(got.find(c.body), std::string::npos) << c.name << ": " << got;
    // An interim "100 Continue" would invite the client to send the 2 GB.
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << c.name;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name;
  }
  // A chunked body (no length declared) that grows past the cap ends its connection.
  RawClient chunked(app_->api_port());
  ASSERT_TRUE(chunked.send("POST /api/actas HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + ana.token +
                           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Chunk sizes are hexadecimal: 100000 is 1048576 bytes, 1 MiB. The closing zero-size chunk is
  // not sent, so the body never ends by itself.
  const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
  bool cut = false;
  // Up to 64 MiB are offered; the first send that fails, because the server has closed, ends the
  // loop.
  for (int i = 0; i < 64 && !cut; ++i) cut = !chunked.send(chunk);
  const std::string got = chunked.read_until_closed(120);
  EXPECT_FALSE(chunked.timed_out());
  // Only success is ruled out. When a server closes with unread data, TCP may reset the connection
  // and the error answer can be lost on the way.
  EXPECT_EQ(got.find("HTTP/1.1 2"), std::string::npos) << got;
  // Nothing of it was kept.
  auto list = get_api(ana, "/api/actas?limit=50");
  ASSERT_TRUE(list);
  // The account is new and has saved nothing else, so an empty list means that the chunked request
  // left no minutes behind.
  EXPECT_EQ(json::parse(list->body).size(), 0u);
}

TEST_F(SlowClients, ANewConnectionTakesThePlaceOfTheOldestWaitingOne) {
  start([](quorella_local::Config& cfg) {
    // A cap of four makes the fifth connection the one that needs room. The long head deadline
    // keeps the slow ones from ending for another reason.
    cfg.connections_per_client = 4;
    cfg.head_timeout_s = 600;
  });
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawClient>(app_->auth_port()));
    slow.back()->send("GET /auth/v1/health HTTP/1.1\r\nHost: x\r\n");
  }
  // The server holds all four before the fifth arrives.
  while (app_->backend_connections() < 4) std::this_thread::yield();
  auto res = backend().Get("/storage/v1/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // One slow connection (the one waiting longest) made room: the server ended it.
  int ended = 0;
  for (auto& s : slow) ended += s->closed_by_server() ? 1 : 0;
  // Exactly one: zero would mean the cap did not hold, and more would mean that connections were
  // dropped without need.
  EXPECT_EQ(ended, 1);
  // Another address has a cap of its own.
  RawClient other(app_->auth_port(), "127.0.0.3");
  other.send("GET /storage/v1/status HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(other.read_response().rfind("HTTP/1.1 200", 0), 0u);
}

// GuardedServer on its own, with a route that holds its connection until told.
class Guarded : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps its connection busy: the handler reports itself in `inside_`, then sleeps until
    // `released_`. The wait gives up `mu_`, so several handlers can be inside together.
    server_.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++inside_;
      // Handlers and the test thread wait on the same condition variable for different things, so
      // all are woken and each checks its own predicate.
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      res.set_content("held", "text/plain");
    });
    server_.Get("/nodelay", [](const httplib::Request&, httplib::Response& res) {
      int on = 0;
      socklen_t len = sizeof on;
      // Asked from inside the handler, so the option is read from the socket that carries this
      // very request.
      const int fd = GuardedServer::current_socket();
      ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
      res.set_content(fd >= 0 ? std::to_string(on) : "no socket", "text/plain");
    });
  }
  // Limits are set before the port is bound, and the call returns only once the server is running,
  // so a test can connect straight away.
  void listen(const quorella_local::ConnectionLimits& l) {
    server_.set_limits(l);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // A failed bind leaves this helper before the thread starts, which is why `TearDown` tests
    // `joinable()`.
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    // Handlers still parked in "/hold" have to be let go first, or the server thread could not
    // finish and the join would hang.
    release();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // The flag stays set, so calling this twice does no harm and a later "/hold" returns at once.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void wait_inside(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inside_ >= n; });
  }

  GuardedServer server_;
  std::thread thread_;
  int port_ = 0;
  // Guards `inside_` and `released_`.
  std::mutex mu_;
  std::condition_variable cv_;
  // Counts entries into "/hold" and is not lowered when a handler leaves.
  int inside_ = 0;
  bool released_ = false;
};

TEST_F(Guarded, BusyConnectionsAreNotDroppedAndANewOneIsRefusedWith503) {
  quorella_local::ConnectionLimits l;
  l.per_client = 2;
  listen(l);
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<RawClient>(port_));
    busy.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Both requests have to be inside their handler before the third connects; until then they could
  // still count as waiting and be made to give way.
  wait_inside(2);
  RawClient third(port_);
  third.send("GET /nodelay HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string refused = third.read_until_closed(120);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
  EXPECT_NE(refused.find("too_many_connections"), std::string::npos) << refused;
  // The held answers are written only after this, so it has to precede the reads below.
  release();
  for (auto& b : busy) EXPECT_NE(b->read_response().find("held"), std::string::npos);
}

TEST_F(Guarded, EveryConnectionHasNoDelayAndAHeadDeadline) {
  quorella_local::ConnectionLimits l;
  l.head_timeout_s = 1;
  listen(l);
  // Several requests on one kept-alive connection, and a new connection.
  RawClient kept(port_);
  // Three requests on one connection show that the option holds beyond the first.
  for (int i = 0; i < 3; ++i) {
    kept.send("GET /nodelay HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string r = kept.read_response();
    EXPECT_EQ(r.substr(r.size() - 1), "1") << r;
  }
  httplib::Client c("127.0.0.1", port_);
  auto res = c.Get("/nodelay");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "1");
  // A head that trickles in a byte at a time is cut off at its deadline, long before it ends.
  RawClient trickle(port_);
  // The head is 440 bytes with no blank line at its end. At up to 100 ms a byte it would take
  // about 44 seconds, against a deadline of one.
  const std::string head = "GET /nodelay HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(400, 'a');
  size_t sent = 0;
  while (sent < head.size() && trickle.send(head.substr(sent, 1))) {
    ++sent;
    // The poll sets the pace and also listens: an answer or a close makes the socket readable and
    // ends the loop early.
    pollfd p{trickle.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) break;  // the server answered or closed
  }
  EXPECT_LT(sent, head.size());
}

}  // namespace
}  // namespace road
