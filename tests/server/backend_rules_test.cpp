// Rules of the backend that a one-line slip would silently break, over real HTTP on loopback
// with a fixture clock: a signed link opens only its own object; the password grant's failure
// limit; the lifetimes of e-mail links and sign-in codes, just inside and just past; sign-out
// scopes; the upload size cap.
#include <sstream>

#include "road_fixture.hpp"

#include "auth/mail.hpp"
#include "core/crypto.hpp"

namespace road {

namespace {
namespace ql = quorella_local;

// The value of `key` in the query of a URL (not decoded; the values used here need none).
std::string query_param(const std::string& url, const std::string& key) {
  const size_t q = url.find('?');
  if (q == std::string::npos) return {};
  const std::string query = url.substr(q + 1, url.find('#', q) - q - 1);
  std::stringstream parts(query);
  for (std::string part; std::getline(parts, part, '&');)
    if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
  return {};
}

class BackendRules : public Road {
 protected:
  httplib::Headers apikey() const { return {{"apikey", app_->ctx().cfg.anon_key}}; }
  httplib::Result post_auth(const std::string& path, const json& body) {
    return backend().Post("/auth/v1" + path, apikey(), body.dump(), "application/json");
  }
  httplib::Result password_grant(const std::string& email, const std::string& password) {
    return post_auth("/token?grant_type=password", json{{"email", email}, {"password", password}});
  }
  // A fresh sign-in of an existing account: a session of its own.
  Account sign_in(const Account& a) {
    auto res = password_grant(a.email, "secret123");
    EXPECT_EQ(res->status, 200) << res->body;
    return {a.id, a.email, json::parse(res->body)["access_token"]};
  }
  int user_status(const Account& a) {
    httplib::Headers h = apikey();
    h.emplace("Authorization", "Bearer " + a.token);
    return backend().Get("/auth/v1/user", h)->status;
  }
  // The link of the newest mail of `type` to `email`, as a path on the backend.
  std::string mailed_link(const std::string& email, const std::string& type) {
    std::string link;
    for (const auto& m : ql::list_outbox(app_->ctx().cfg.data_dir))
      if (m["to"] == email && m["type"] == type) link = m["link"];
    EXPECT_FALSE(link.empty()) << type << " mail to " << email;
    return link.substr(app_->ctx().cfg.public_url.size());
  }
  // Follows an e-mail link; returns where it redirects.
  std::string open_link(const std::string& path) {
    auto res = backend().Get(path);
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 303) << res->body;
    return res->get_header_value("Location");
  }
};
}  // namespace

// A link signed for one object does not open another, whoever owns it.
TEST_F(BackendRules, ASignedLinkOpensOnlyItsOwnObject) {
  const Account ana = account("ana");
  const Account bob = account("bob");
  const std::string mine = upload(ana, "audio de ana");
  const std::string my_other = upload(ana, "otro audio de ana");
  const std::string bobs = upload(bob, "audio de bob");
  const std::string url = sign(ana, mine);
  const std::string token = url.substr(url.find("?token="));
  auto own = backend().Get("/storage/v1/object/sign/audio-uploads/" + mine + token);
  ASSERT_EQ(own->status, 200);
  EXPECT_EQ(own->body, "audio de ana");
  for (const std::string& other : {bobs, my_other}) {
    SCOPED_TRACE(other);
    auto res = backend().Get("/storage/v1/object/sign/audio-uploads/" + other + token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(json::parse(res->body)["code"], "InvalidJWT");
    EXPECT_EQ(res->body.find("audio de"), std::string::npos);
  }
}

// With an allowance of 3 failures, the right password after 3 wrong ones is refused until the
// window of 5 minutes has passed since the failures.
TEST_F(BackendRules, PasswordGrantFailureLimit) {
  start([](ql::Config& c) { c.signin_failures_allowed = 3; });
  const Account ana = account("ana");
  for (int i = 0; i < 3; ++i) {
    auto wrong = password_grant(ana.email, "no-es-esta");
    EXPECT_EQ(wrong->status, 400);
    EXPECT_EQ(json::parse(wrong->body)["code"], "invalid_credentials");
  }
  auto blocked = password_grant(ana.email, "secret123");
  EXPECT_EQ(blocked->status, 429);
  EXPECT_EQ(json::parse(blocked->body)["code"], "over_request_rate_limit");
  clock_.advance_ms(299'000);
  EXPECT_EQ(password_grant(ana.email, "secret123")->status, 429);
  clock_.advance_ms(2'000);
  EXPECT_EQ(password_grant(ana.email, "secret123")->status, 200);
}

// E-mail links (sign-up, recovery) and the codes of sign-in flows work until their lifetime is
// over, and not a second longer.
TEST_F(BackendRules, LinksAndCodesLiveExactlyTheirLifetime) {
  const auto& cfg = app_->ctx().cfg;
  const std::string verifier = "verificador-de-prueba-0123456789-abcdefghijklmnop";
  const std::string challenge = ql::base64url_encode(ql::sha256(verifier));
  int n = 0;
  // Result of redeeming: "ok", "expired" or what else came back.
  struct Kind {
    const char* what;
    int64_t lifetime_s;
    std::function<std::string()> make;  // a fresh credential, made now
    std::function<std::string(const std::string&)> redeem;
  };
  auto signup = [&](bool pkce) {
    const std::string email = "nuevo" + std::to_string(++n) + "@example.test";
    json body{{"email", email}, {"password", "secret123"}};
    if (pkce) body.update(json{{"code_challenge", challenge}, {"code_challenge_method", "s256"}});
    EXPECT_EQ(post_auth("/signup", body)->status, 200);
    return email;
  };
  auto follow = [&](const std::string& link) {
    const std::string location = open_link(link);
    if (query_param(location, "error_code") == "otp_expired") return std::string("expired");
    return location.find("#access_token=") != std::string::npos ? std::string("ok") : location;
  };
  const std::vector<Kind> kinds = {
      {"sign-up link", cfg.email_link_ttl_s, [&] { return mailed_link(signup(false), "signup"); }, follow},
      {"recovery link", cfg.email_link_ttl_s,
       [&] {
         const Account a = account("olvido" + std::to_string(++n));
         EXPECT_EQ(post_auth("/recover", json{{"email", a.email}})->status, 200);
         return mailed_link(a.email, "recovery");
       },
       follow},
      {"code of a sign-in flow", cfg.flow_ttl_s,
       [&] { return query_param(open_link(mailed_link(signup(true), "signup")), "code"); },
       [&](const std::string& code) {
         auto res = post_auth("/token?grant_type=pkce", json{{"auth_code", code}, {"code_verifier", verifier}});
         if (res->status == 200) return std::string("ok");
         if (res->status == 422 && json::parse(res->body)["code"] == "flow_state_expired") return std::string("expired");
         return res->body;
       }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    const std::string inside = k.make();
    const std::string past = k.make();
    ASSERT_FALSE(inside.empty());
    clock_.advance_ms(k.lifetime_s * 1000 - 1000);
    EXPECT_EQ(k.redeem(inside), "ok");
    clock_.advance_ms(2000);
    EXPECT_EQ(k.redeem(past), "expired");
  }
}

// Sign-out ends the sessions of its scope and no other: `others` keeps the current session and
// every other user's.
TEST_F(BackendRules, SignOutEndsOnlyTheSessionsOfItsScope) {
  struct Case {
    const char* scope;
    bool current, mine, bobs;  // still working afterwards
  };
  for (const auto& c : {Case{"others", true, false, true}, Case{"local", false, true, true},
                        Case{"global", false, false, true}}) {
    SCOPED_TRACE(c.scope);
    const Account ana = account("ana");
    const Account ana_elsewhere = sign_in(ana);
    const Account bob = account("bob");
    httplib::Headers h = apikey();
    h.emplace("Authorization", "Bearer " + ana.token);
    ASSERT_EQ(backend().Post(std::string("/auth/v1/logout?scope=") + c.scope, h, "", "application/json")->status, 204);
    EXPECT_EQ(user_status(ana), c.current ? 200 : 403);
    EXPECT_EQ(user_status(ana_elsewhere), c.mine ? 200 : 403);
    EXPECT_EQ(user_status(bob), c.bobs ? 200 : 403);
    // The web API agrees.
    EXPECT_EQ(get_api(bob, "/api/me")->status, c.bobs ? 200 : 401);
  }
}

// One byte over the cap is refused and leaves nothing behind, raw or as a form upload.
TEST_F(BackendRules, UploadOneByteOverTheCapIsRefusedAndNothingIsStored) {
  start([](ql::Config& c) { c.max_upload_bytes = 1000; });
  const Account ana = account("ana");
  const std::string prefix = "/storage/v1/object/audio-uploads/audio-temp/" + ana.id + "/";
  auto raw = [&](const std::string& name, const std::string& bytes) {
    return backend().Post(prefix + name, bearer(ana), bytes, "audio/mpeg");
  };
  auto form = [&](const std::string& name, const std::string& bytes) {
    return backend().Post(prefix + name, bearer(ana),
                          httplib::MultipartFormDataItems{{"cacheControl", "3600", "", ""},
                                                          {"", bytes, "blob", "audio/mpeg"}});
  };
  using Send = std::function<httplib::Result(const std::string&, const std::string&)>;
  for (const auto& [how, send] : std::vector<std::pair<std::string, Send>>{{"raw", raw}, {"form", form}}) {
    SCOPED_TRACE(how);
    const std::string fits = how + "-fits.mp3", over = how + "-over.mp3";
    EXPECT_EQ(send(fits, std::string(1000, 'a'))->status, 200);
    auto res = send(over, std::string(1001, 'a'));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);  // storage errors travel as 400 with the real status inside
    const json body = json::parse(res->body);
    EXPECT_EQ(body["statusCode"], "413");
    EXPECT_EQ(body["code"], "EntityTooLarge");
    EXPECT_EQ(backend().Get(prefix + over, bearer(ana))->status, 400);
    EXPECT_EQ(json::parse(backend().Get(prefix + over, bearer(ana))->body)["statusCode"], "404");
    EXPECT_FALSE(fs::exists(app_->ctx().cfg.data_dir / "objects" / "audio-uploads" / "audio-temp" / ana.id / over));
    EXPECT_EQ(backend().Get(prefix + fits, bearer(ana))->body, std::string(1000, 'a'));
  }
  // Nothing half-written waits anywhere either.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(app_->ctx().cfg.data_dir / "objects", ec))
    if (e.is_regular_file()) EXPECT_NE(e.path().filename().string().find("fits"), std::string::npos) << e.path();
}

}  // namespace road
