// The auth service and the web sign-in under attack, over real HTTP on loopback with a fixture
// clock: codes redeemed only where their flow was made for, repeat sign-ups that change nothing,
// redirects after web sign-in, one failure limiter for both sign-in doors, recovery answers that
// do not tell which addresses exist, the metadata cap, refresh-token reuse, unknown routes.
#include <cctype>
#include <set>

#include "road_fixture.hpp"

#include "auth/mail.hpp"
#include "auth/users.hpp"
#include "core/crypto.hpp"

namespace road {

namespace {
std::string form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + k + "=" + httplib::detail::encode_query_param(v);
  return out;
}

struct Pkce {
  std::string verifier = quorella_local::random_token(40);
  std::string challenge() const { return quorella_local::base64url_encode(quorella_local::sha256(verifier)); }
};

// The query parameter `key` of a Location (the client has already percent-decoded it).
std::string param(const std::string& location, const std::string& key) {
  const size_t q = location.find('?');
  if (q == std::string::npos) return {};
  std::string query = location.substr(q + 1);
  query = query.substr(0, query.find('#'));
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(pos, end - pos);
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    pos = end + 1;
  }
  return {};
}

class AuthSecurity : public Road {
 protected:
  httplib::Headers apikey() const { return {{"apikey", app_->ctx().cfg.anon_key}}; }

  httplib::Result post_auth(const std::string& path, const json& body) {
    return backend().Post("/auth/v1" + path, apikey(), body.dump(), "application/json");
  }
  httplib::Result password_grant(const std::string& email, const std::string& password) {
    return post_auth("/token?grant_type=password", json{{"email", email}, {"password", password}});
  }
  httplib::Result pkce_grant(const std::string& code, const std::string& verifier) {
    return post_auth("/token?grant_type=pkce", json{{"auth_code", code}, {"code_verifier", verifier}});
  }
  httplib::Result refresh(const std::string& token) {
    return post_auth("/token?grant_type=refresh_token", json{{"refresh_token", token}});
  }
  httplib::Result web_login(const std::string& email, const std::string& password, const std::string& next = "/dashboard") {
    return web().Post("/login", form({{"email", email}, {"password", password}, {"next", next}}),
                      "application/x-www-form-urlencoded");
  }
  bool password_is(const std::string& email, const std::string& password) {
    auto u = quorella_local::find_user_by_email(app_->ctx().db, email);
    return u && quorella_local::verify_password(u->password_hash, password);
  }
  // The newest mail of `type` to `email`, and the number of such mails.
  std::pair<std::string, size_t> last_mail(const std::string& email, const std::string& type) {
    std::string link;
    size_t n = 0;
    for (const auto& m : quorella_local::list_outbox(app_->ctx().cfg.data_dir))
      if (m["to"] == email && m["type"] == type) {
        link = m["link"];
        ++n;
      }
    return {link, n};
  }
  // Opens a mailed link on the backend (no redirects followed); returns the Location.
  std::string open_link(const std::string& link) {
    const std::string origin = app_->ctx().cfg.public_url;
    EXPECT_EQ(link.rfind(origin, 0), 0u) << link;
    auto res = backend().Get(link.substr(origin.size()));
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    return res->get_header_value("Location");
  }
  // Asks for a recovery mail and opens it; returns the code the link leads to.
  std::string recovery_code(const std::string& email, const std::string& redirect, const std::string& challenge) {
    json body{{"email", email}};
    if (!challenge.empty()) body.update({{"code_challenge", challenge}, {"code_challenge_method", "s256"}});
    auto r = backend().Post("/auth/v1/recover?redirect_to=" + quorella_local::url_encode(redirect), apikey(),
                            body.dump(), "application/json");
    EXPECT_EQ(r->status, 200) << r->body;
    clock_.advance_ms(61 * 1000);  // past the mail interval for the next request
    const std::string location = open_link(last_mail(email, "recovery").first);
    EXPECT_EQ(location.rfind(redirect, 0), 0u) << location;
    return param(location, "code");
  }
  httplib::Result submit_password_form(const std::string& code, const std::string& password) {
    return web().Post("/auth/update-password", form({{"code", code}, {"password", password}, {"password_confirm", password}}),
                      "application/x-www-form-urlencoded");
  }
  std::string form_redirect() const { return app_->ctx().cfg.site_url + "/auth/callback?next=/auth/update-password"; }
};
}  // namespace

// A code from a flow with a challenge is redeemed only with its verifier; the web password form
// takes only codes of recovery flows made for it, whatever other road produced a code.
TEST_F(AuthSecurity, CodesAreRedeemedOnlyWhereTheirFlowWasMadeFor) {
  const std::string app_callback = "quorella-desktop://auth/callback";
  const Account ana = account("ana");
  struct Source {
    const char* name;
    std::function<std::string(const Pkce&)> code;
  };
  const std::vector<Source> not_for_the_form = {
      {"recovery to the app", [&](const Pkce& p) { return recovery_code(ana.email, app_callback, p.challenge()); }},
      {"recovery to the web callback without the form",
       [&](const Pkce& p) { return recovery_code(ana.email, app_->ctx().cfg.site_url + "/auth/callback", p.challenge()); }},
      {"sign-up confirmation",
       [&](const Pkce& p) {
         const std::string email = "nueva" + std::to_string(clock_.now_ms()) + "@example.test";
         auto r = backend().Post("/auth/v1/signup?redirect_to=" + quorella_local::url_encode(app_callback), apikey(),
                                 json{{"email", email}, {"password", "secret123"}, {"code_challenge", p.challenge()},
                                      {"code_challenge_method", "s256"}}.dump(), "application/json");
         EXPECT_EQ(r->status, 200) << r->body;
         return param(open_link(last_mail(email, "signup").first), "code");
       }},
      {"OAuth consent",
       [&](const Pkce& p) {
         auto r = backend().Post("/auth/v1/authorize/consent",
                                 form({{"provider", "google"}, {"redirect_to", app_callback}, {"code_challenge", p.challenge()},
                                       {"code_challenge_method", "s256"}, {"email", "g" + std::to_string(clock_.now_ms()) + "@example.test"}}),
                                 "application/x-www-form-urlencoded");
         EXPECT_EQ(r->status, 303);
         return param(r->get_header_value("Location"), "code");
       }},
  };
  for (const auto& source : not_for_the_form) {
    SCOPED_TRACE(source.name);
    const Pkce pkce;
    const std::string code = source.code(pkce);
    ASSERT_FALSE(code.empty());
    EXPECT_EQ(web().Get("/auth/callback?next=/auth/update-password&code=" + code)->status, 400);
    EXPECT_EQ(web().Get("/auth/update-password?code=" + code)->body.find("name=\"password\""), std::string::npos);
    auto post = submit_password_form(code, "tomada-123");
    EXPECT_EQ(post->status, 400);
    EXPECT_NE(post->body.find("Enlace no válido"), std::string::npos);
    EXPECT_TRUE(password_is(ana.email, "secret123"));
    // Still there for its owner, and only with the verifier.
    EXPECT_EQ(json::parse(pkce_grant(code, Pkce{}.verifier)->body)["code"], "bad_code_verifier");
    auto redeemed = pkce_grant(code, pkce.verifier);
    EXPECT_EQ(redeemed->status, 200) << redeemed->body;
  }

  // Recovery links made for the form work there, with or without a challenge. A code without a
  // challenge is never good for the exchange; one with a challenge only with its verifier.
  for (const bool with_challenge : {true, false}) {
    SCOPED_TRACE(with_challenge ? "form flow with a challenge" : "form flow without a challenge");
    const Pkce pkce;
    const std::string code = recovery_code(ana.email, form_redirect(), with_challenge ? pkce.challenge() : "");
    auto page = web().Get("/auth/callback?next=/auth/update-password&code=" + code);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("name=\"password\""), std::string::npos);
    for (const std::string& verifier : {Pkce{}.verifier, with_challenge ? std::string("") : pkce.verifier})
      if (!verifier.empty()) {
        EXPECT_NE(pkce_grant(code, verifier)->status, 200);
      }
    const std::string next_password = with_challenge ? "nueva-uno-1" : "nueva-dos-2";
    ASSERT_EQ(submit_password_form(code, next_password)->status, 200);
    EXPECT_TRUE(password_is(ana.email, next_password));
    EXPECT_EQ(submit_password_form(code, "otra-vez-3")->status, 400);  // once
  }
}

// A repeat sign-up of an address nobody has confirmed yet changes neither the password nor the
// data; the link goes out again, and every link confirms the account as first signed up.
TEST_F(AuthSecurity, RepeatSignupOfAnUnconfirmedAddressChangesNothing) {
  const std::string email = "victima@example.test";
  auto signup = [&](const std::string& password, const json& data) {
    return backend().Post("/auth/v1/signup", apikey(), json{{"email", email}, {"password", password}, {"data", data}}.dump(),
                          "application/json");
  };
  ASSERT_EQ(signup("victima-123", json{{"full_name", "Víctima"}})->status, 200);
  const std::string first_link = last_mail(email, "signup").first;

  struct Repeat {
    const char* name;
    std::string password;
    json data;
  };
  const std::vector<Repeat> repeats = {
      {"other password and name", "atacante-123", json{{"full_name", "Atacante"}}},
      {"other password, no data", "atacante-456", json::object()},
      {"same password, extra data", "victima-123", json{{"full_name", nullptr}, {"plan", "pro"}}},
  };
  size_t mails = 1;
  for (const auto& r : repeats) {
    SCOPED_TRACE(r.name);
    // Within the mail interval: refused, nothing sent.
    EXPECT_EQ(signup(r.password, r.data)->status, 429);
    EXPECT_EQ(last_mail(email, "signup").second, mails);
    clock_.advance_ms(61 * 1000);
    auto again = signup(r.password, r.data);
    ASSERT_EQ(again->status, 200) << again->body;
    EXPECT_EQ(json::parse(again->body)["user_metadata"]["full_name"], "Víctima");
    EXPECT_EQ(last_mail(email, "signup").second, ++mails);
    auto stored = quorella_local::find_user_by_email(app_->ctx().db, email);
    EXPECT_EQ(stored->user_metadata, (json{{"full_name", "Víctima"}}));
    EXPECT_TRUE(password_is(email, "victima-123"));
  }
  // The first link still works and confirms the account with its own password.
  EXPECT_NE(open_link(first_link).find("#access_token="), std::string::npos);
  EXPECT_EQ(password_grant(email, "victima-123")->status, 200);
  for (const auto& r : repeats)
    if (r.password != "victima-123") {
      EXPECT_EQ(password_grant(email, r.password)->status, 400);
    }
}

// After web sign-in only paths of this site are followed.
TEST_F(AuthSecurity, WebSignInFollowsOnlyPathsOfThisSite) {
  const Account ana = account("ana");
  // Raw (form-encoded) values of `next` as an attacker writes them.
  const std::vector<std::string> refused = {
      "/%09/evil.example", "/%0a/evil.example", "/%0d/evil.example", "/%0d%0aSet-Cookie:x=1",
      "//evil.example", "//evil.example/dashboard", "/%2F/evil.example", "%2F%2Fevil.example",
      "/%5Cevil.example", "/%5C/evil.example", "%5C%5Cevil.example", "/dashboard%5C..%5C..",
      "https://evil.example/", "http:evil.example", "javascript:alert(1)", "evil.example", "",
      "%09//evil.example", "%20//evil.example", "/%00/evil.example", "/%7F/evil.example", "/%E2%80%AE/evil.example",
      "/a%20b"};
  for (const auto& raw : refused) {
    SCOPED_TRACE(raw);
    auto r = web().Post("/login", "email=" + httplib::detail::encode_query_param(ana.email) + "&password=secret123&next=" + raw,
                        "application/x-www-form-urlencoded");
    ASSERT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/dashboard");
  }
  for (const std::string next : {"/", "/dashboard", "/actas/abc-123", "/actas/abc?guardado=1"}) {
    SCOPED_TRACE(next);
    auto r = web_login(ana.email, "secret123", next);
    ASSERT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), next);
  }
  // The other road to the same redirect: a signed-in browser opening /login.
  auto signed_in = web_login(ana.email, "secret123");
  const std::string cookie = signed_in->get_header_value("Set-Cookie").substr(0, signed_in->get_header_value("Set-Cookie").find(';'));
  for (const std::string raw : {"//evil.example", "/%09/evil.example", "/%5Cevil.example"}) {
    auto r = web().Get("/login?next=" + raw, httplib::Headers{{"Cookie", cookie}});
    EXPECT_EQ(r->status, 303) << raw;
    EXPECT_EQ(r->get_header_value("Location"), "/dashboard") << raw;
  }
  // The form carries only a safe `next` too.
  EXPECT_NE(web().Get("/login?next=//evil.example")->body.find("name=\"next\" value=\"/dashboard\""), std::string::npos);
}

// Failed sign-ins through the API and through the web form count in one limiter per address,
// for known and unknown addresses alike; at the limit even the right password is refused.
TEST_F(AuthSecurity, OneFailureLimiterForBothSignInDoors) {
  start([](quorella_local::Config& c) { c.signin_failures_allowed = 5; });
  const Account ana = account("ana");
  auto api_fails = [&](const std::string& email) { return password_grant(email, "mal-123")->status == 400; };
  auto web_fails = [&](const std::string& email) { return web_login(email, "mal-123")->status == 400; };
  struct Order {
    const char* name;
    std::vector<std::function<bool(const std::string&)>> tries;
  };
  const std::vector<Order> orders = {
      {"API then web", {api_fails, api_fails, api_fails, web_fails, web_fails}},
      {"web then API", {web_fails, web_fails, web_fails, web_fails, api_fails}},
      {"alternating", {api_fails, web_fails, api_fails, web_fails, api_fails}},
  };
  for (const auto& order : orders) {
    for (const std::string& email : {ana.email, std::string("nadie@example.test")}) {
      SCOPED_TRACE(std::string(order.name) + " / " + email);
      for (const auto& t : order.tries) EXPECT_TRUE(t(email));
      // The address is counted however it is written.
      std::string shouted = email;
      for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      auto api = password_grant("  " + shouted + " ", "secret123");
      EXPECT_EQ(api->status, 429);
      EXPECT_EQ(json::parse(api->body)["code"], "over_request_rate_limit");
      auto page = web_login(email, "secret123");
      EXPECT_EQ(page->status, 429);
      EXPECT_NE(page->body.find("data-code=\"over_request_rate_limit\""), std::string::npos);
      clock_.advance_ms(5 * 60 * 1000 + 1000);
    }
    EXPECT_EQ(password_grant(ana.email, "secret123")->status, 200);
    EXPECT_EQ(web_login(ana.email, "secret123")->status, 303);
  }
}

// Recovery answers and their pacing are the same for an address with an account and without.
TEST_F(AuthSecurity, RecoveryAnswersDoNotTellWhichAddressesExist) {
  const Account ana = account("ana");
  auto answers = [&](const std::string& email) {
    std::vector<std::pair<int, std::string>> out;
    for (int step : {0, 10, 49, 1}) {  // seconds waited before each request
      clock_.advance_ms(step * 1000);
      auto r = post_auth("/recover", json{{"email", email}});
      out.emplace_back(r->status, r->body);
    }
    clock_.advance_ms(61 * 1000);
    return out;
  };
  const auto known = answers(ana.email);
  const auto unknown = answers("nadie@example.test");
  EXPECT_EQ(known, unknown);
  ASSERT_EQ(known.size(), 4u);
  EXPECT_EQ(known[0].first, 200);
  EXPECT_EQ(known[1].first, 429);
  EXPECT_EQ(known[2].first, 429);
  EXPECT_EQ(known[3].first, 200);
  EXPECT_EQ(last_mail(ana.email, "recovery").second, 2u);
  EXPECT_EQ(last_mail("nadie@example.test", "recovery").second, 0u);
}

// Metadata is capped so that the access token stays small enough to send; an oversized update is
// refused with a clear error and the account keeps working.
TEST_F(AuthSecurity, UserMetadataIsCappedAndTheAccountKeepsWorking) {
  // The longest address part there is, so that the token is as large as it gets.
  const Account ana = account(std::string(64, 'a'));
  auto put_user = [&](const std::string& token, const json& body) {
    return backend().Put("/auth/v1/user", httplib::Headers{{"apikey", app_->ctx().cfg.anon_key}, {"Authorization", "Bearer " + token}},
                         body.dump(), "application/json");
  };
  auto works = [&](const std::string& token) {
    auto user = backend().Get("/auth/v1/user", httplib::Headers{{"apikey", app_->ctx().cfg.anon_key}, {"Authorization", "Bearer " + token}});
    auto me = web().Get("/api/me", httplib::Headers{{"Authorization", "Bearer " + token}});
    return user && user->status == 200 && me && me->status == 200;
  };
  struct Case {
    const char* name;
    json data;
    bool accepted;
  };
  ASSERT_EQ(put_user(ana.token, json{{"data", json{{"full_name", nullptr}}}})->status, 200);  // so the cap is exact
  const size_t cap = quorella_local::kMaxUserMetadataBytes;
  const std::vector<Case> cases = {
      {"7000 characters", json{{"bio", std::string(7000, 'x')}}, false},
      {"escapes that grow when written", json{{"bio", std::string(cap / 5, '\x01')}}, false},
      {"many small keys", [] { json j; for (int i = 0; i < 600; ++i) j["k" + std::to_string(i)] = "v"; return j; }(), false},
      {"exactly the cap", json{{"bio", std::string(cap - std::string(R"({"bio":""})").size(), 'y')}}, true},
      {"two-byte characters under the cap", json{{"bio", [&] { std::string s; for (size_t i = 0; i < (cap - 200) / 2; ++i) s += "ñ"; return s; }()}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = put_user(ana.token, json{{"data", c.data}});
    if (!c.accepted) {
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(json::parse(r->body)["code"], "validation_failed");
      EXPECT_NE(json::parse(r->body)["message"].get<std::string>().find("too large"), std::string::npos);
      EXPECT_TRUE(works(ana.token));
    } else {
      EXPECT_EQ(r->status, 200) << r->body;
    }
    // A fresh token carries the stored metadata and works everywhere.
    auto s = password_grant(ana.email, "secret123");
    ASSERT_EQ(s->status, 200);
    EXPECT_TRUE(works(json::parse(s->body)["access_token"]));
    ASSERT_EQ(put_user(ana.token, json{{"data", json{{"bio", nullptr}}}})->status, 200);
  }
  // Refused at sign-up too, before any account exists.
  auto big = post_auth("/signup", json{{"email", "grande@example.test"}, {"password", "secret123"},
                                       {"data", json{{"bio", std::string(7000, 'x')}}}});
  EXPECT_EQ(big->status, 400);
  EXPECT_FALSE(quorella_local::find_user_by_email(app_->ctx().db, "grande@example.test"));

  // Metadata stored before the cap existed: tokens leave it out, and it can be removed.
  quorella_local::set_user_field(app_->ctx().db, ana.id, "user_metadata", json{{"bio", std::string(9000, 'z')}}.dump(),
                                 clock_.now_ms());
  auto s = password_grant(ana.email, "secret123");
  ASSERT_EQ(s->status, 200);
  const std::string token = json::parse(s->body)["access_token"];
  EXPECT_TRUE(works(token));
  EXPECT_EQ(put_user(token, json{{"data", json{{"other", "x"}}}})->status, 400);  // still too large
  EXPECT_EQ(put_user(token, json{{"data", json{{"bio", nullptr}}}})->status, 200);
}

// A rotated refresh token presented again within 10 s answers with the session's current token;
// later it ends the session.
TEST_F(AuthSecurity, RefreshTokenReuseWithinTheIntervalGetsTheCurrentSession) {
  account("ana");
  auto sign_in = [&] { return json::parse(password_grant("ana@example.test", "secret123")->body); };
  auto user_status = [&](const std::string& access) {
    return backend().Get("/auth/v1/user", httplib::Headers{{"apikey", app_->ctx().cfg.anon_key}, {"Authorization", "Bearer " + access}})->status;
  };
  struct Case {
    const char* name;
    int64_t wait_ms;  // after the rotation, before the reuse
    bool answered;
  };
  for (const Case c : {Case{"at once", 0, true}, Case{"after 5 s", 5000, true}, Case{"after 10 s", 10000, true},
                       Case{"after 10.001 s", 10001, false}, Case{"after an hour", 3600 * 1000, false}}) {
    SCOPED_TRACE(c.name);
    const json first = sign_in();
    const std::string r1 = first["refresh_token"];
    auto rotated = refresh(r1);
    ASSERT_EQ(rotated->status, 200);
    const std::string r2 = json::parse(rotated->body)["refresh_token"];
    ASSERT_NE(r1, r2);
    clock_.advance_ms(c.wait_ms);
    auto reuse = refresh(r1);
    if (c.answered) {
      ASSERT_EQ(reuse->status, 200) << reuse->body;
      const json s = json::parse(reuse->body);
      EXPECT_EQ(s["refresh_token"], r2);
      EXPECT_EQ(user_status(s["access_token"]), 200);
      // The session goes on with the current token.
      auto next = refresh(r2);
      ASSERT_EQ(next->status, 200);
      EXPECT_EQ(user_status(json::parse(next->body)["access_token"]), 200);
    } else {
      EXPECT_EQ(reuse->status, 400);
      EXPECT_EQ(json::parse(reuse->body)["code"], "refresh_token_already_used");
      EXPECT_EQ(json::parse(refresh(r2)->body)["code"], "refresh_token_not_found");
      EXPECT_EQ(user_status(first["access_token"]), 403);
    }
  }

  // Rotated twice within the interval: the oldest token still leads to the current one.
  const std::string r1 = sign_in()["refresh_token"];
  const std::string r2 = json::parse(refresh(r1)->body)["refresh_token"];
  clock_.advance_ms(3000);
  const std::string r3 = json::parse(refresh(r2)->body)["refresh_token"];
  clock_.advance_ms(3000);
  std::set<std::string> answers;
  for (const auto& t : {r1, r2, r1}) answers.insert(json::parse(refresh(t)->body)["refresh_token"].get<std::string>());
  EXPECT_EQ(answers, std::set<std::string>{r3});
}

// Routes this server does not offer answer in the protocol's error shape; resend is offered.
TEST_F(AuthSecurity, UnknownAuthRoutesAnswerJsonAndResendWorks) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/auth/v1/otp"},      {"POST", "/auth/v1/verify"},           {"GET", "/auth/v1/factors"},
      {"POST", "/auth/v1/factors"},  {"GET", "/auth/v1/admin/users"},       {"DELETE", "/auth/v1/admin/users/x"},
      {"PUT", "/auth/v1/nothing"},   {"GET", "/auth/v1/reauthenticate"},    {"PATCH", "/auth/v1/user"},
      {"GET", "/auth/v1/.well-known/jwks.json"}};
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    httplib::Client c = backend();
    httplib::Result r = method == "GET"    ? c.Get(path, apikey())
                        : method == "POST" ? c.Post(path, apikey(), "{}", "application/json")
                        : method == "PUT"  ? c.Put(path, apikey(), "{}", "application/json")
                        : method == "PATCH" ? c.Patch(path, apikey(), "{}", "application/json")
                                            : c.Delete(path, apikey());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->get_header_value("X-Supabase-Api-Version"), "2024-01-01");
    const json body = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r->body;
    EXPECT_EQ(body["code"], "feature_disabled");
    EXPECT_NE(body["message"].get<std::string>().find("not supported"), std::string::npos);
  }

  // Resend: the same answers for an unconfirmed, a confirmed and an unknown address; only the
  // unconfirmed one gets a mail, paced like every mail.
  const Account ana = account("ana");
  ASSERT_EQ(post_auth("/signup", json{{"email", "pendiente@example.test"}, {"password", "secret123"}})->status, 200);
  auto resend = [&](const std::string& email) { return post_auth("/resend", json{{"type", "signup"}, {"email", email}}); };
  for (const std::string& email : {std::string("pendiente@example.test"), ana.email, std::string("nadie@example.test")}) {
    SCOPED_TRACE(email);
    auto r = resend(email);
    if (email == "pendiente@example.test") {
      EXPECT_EQ(r->status, 429);  // the sign-up mail just went out
    } else {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(resend(email)->status, 429);
    }
  }
  clock_.advance_ms(61 * 1000);
  for (const std::string& email : {std::string("pendiente@example.test"), ana.email, std::string("nadie@example.test")}) {
    auto r = resend(email);
    EXPECT_EQ(r->status, 200) << email;
    EXPECT_EQ(r->body, "{}");
  }
  EXPECT_EQ(last_mail("pendiente@example.test", "signup").second, 2u);
  EXPECT_EQ(last_mail(ana.email, "signup").second, 0u);
  EXPECT_NE(open_link(last_mail("pendiente@example.test", "signup").first).find("#access_token="), std::string::npos);
  for (const json& bad : {json{{"type", "magic"}, {"email", ana.email}}, json{{"type", "signup"}}, json{{"type", "signup"}, {"email", "x"}}})
    EXPECT_EQ(post_auth("/resend", bad)->status, 400) << bad.dump();
}

}  // namespace road
