// The local mailbox page over real HTTP: the confirmation and recovery mails with their links,
// newest first, each link's state; a listed link confirms the account as a mailed one would; the
// page refuses requests that do not come from this computer or do not name it.
#include "road_fixture.hpp"

#include "auth/users.hpp"
#include "pages/mailbox.hpp"

namespace road {

namespace {
// The href of the n-th listed mail (0 = newest), HTML entities of the query undone.
std::string listed_link(const std::string& page, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i <= n; ++i) {
    at = page.find("<a class=\"link\" href=\"", at);
    if (at == std::string::npos) return {};
    at += 22;
  }
  std::string href = page.substr(at, page.find('"', at) - at);
  for (size_t p; (p = href.find("&amp;")) != std::string::npos;) href.replace(p, 5, "&");
  return href;
}

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}
}  // namespace

TEST_F(Road, MailboxListsTheMailsWhoseLinksStillConfirm) {
  const httplib::Headers apikey{{"apikey", app_->ctx().cfg.anon_key}};
  auto empty = web().Get(quorella_local::kMailboxPath);
  ASSERT_EQ(empty->status, 200);
  EXPECT_NE(empty->body.find("Aún no hay correos."), std::string::npos);
  EXPECT_EQ(empty->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(empty->get_header_value("Referrer-Policy"), "no-referrer");

  const std::string callback = app_->ctx().cfg.site_url + "/auth/callback";
  auto signup = backend().Post("/auth/v1/signup?redirect_to=" + quorella_local::url_encode(callback), apikey,
                               json{{"email", "nueva@example.test"}, {"password", "secret123"}}.dump(), "application/json");
  ASSERT_EQ(signup->status, 200) << signup->body;
  clock_.advance_ms(1000);
  const Account bea = account("bea");
  auto recover = backend().Post("/auth/v1/recover", apikey, json{{"email", bea.email}}.dump(), "application/json");
  ASSERT_EQ(recover->status, 200) << recover->body;

  auto page = web().Get(quorella_local::kMailboxPath);
  ASSERT_EQ(page->status, 200);
  const std::string& body = page->body;
  const size_t recovery_at = body.find("data-type=\"recovery\"");
  const size_t signup_at = body.find("data-type=\"signup\"");
  ASSERT_NE(recovery_at, std::string::npos) << body;
  ASSERT_NE(signup_at, std::string::npos) << body;
  EXPECT_LT(recovery_at, signup_at) << "newest first";
  EXPECT_NE(body.find("Para nueva@example.test"), std::string::npos);
  EXPECT_NE(body.find("Restablece tu contraseña de Quorella"), std::string::npos);
  EXPECT_NE(body.find("Confirmación de cuenta"), std::string::npos);
  EXPECT_EQ(count_of(body, "(sin usar)"), 2u);

  // The listed link is the real one: opening it confirms the account and lands on the site.
  const std::string link = listed_link(body, 1);
  const std::string origin = app_->ctx().cfg.public_url;
  ASSERT_EQ(link.rfind(origin + "/auth/v1/verify?", 0), 0u) << link;
  EXPECT_FALSE(quorella_local::find_user_by_email(app_->ctx().db, "nueva@example.test")->email_confirmed_at.has_value());
  auto opened = backend().Get(link.substr(origin.size()));
  ASSERT_EQ(opened->status, 303);
  EXPECT_EQ(opened->get_header_value("Location").rfind(callback, 0), 0u);
  EXPECT_TRUE(quorella_local::find_user_by_email(app_->ctx().db, "nueva@example.test")->email_confirmed_at.has_value());

  // Used and expired links say so.
  clock_.advance_ms(25 * 3600 * 1000);
  const std::string later = web().Get(quorella_local::kMailboxPath)->body;
  EXPECT_NE(later.find("(ya usado)"), std::string::npos) << later;
  EXPECT_NE(later.find("(caducado)"), std::string::npos) << later;

  // Only for this computer, by name: a page that rebinds its own name to 127.0.0.1 is refused.
  auto rebound = web().Get(quorella_local::kMailboxPath, httplib::Headers{{"Host", "evil.example:3000"}});
  EXPECT_EQ(rebound->status, 403);
  EXPECT_NE(rebound->body.find("data-code=\"mailbox_local_only\""), std::string::npos);
  EXPECT_EQ(rebound->body.find("verify?token"), std::string::npos);
  EXPECT_EQ(web().Get(quorella_local::kMailboxPath, httplib::Headers{{"Host", "localhost:3000"}})->status, 200);
}

TEST(Mailbox, OpensOnlyForThisComputerByName) {
  struct Case {
    const char* peer;
    const char* host;
    const char* site;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:3000", "http://127.0.0.1:3000", true},
      {"127.0.0.1", "localhost:3000", "http://127.0.0.1:3000", true},
      {"127.0.0.1", "LOCALHOST", "http://127.0.0.1:3000", true},
      {"127.0.0.1", "127.1.2.3:3000", "http://127.0.0.1:3000", true},
      {"::1", "[::1]:3000", "http://[::1]:3000", true},
      {"::ffff:127.0.0.1", "127.0.0.1:3000", "http://0.0.0.0:3000", true},
      {"127.0.0.1", "quorella.test:3000", "http://quorella.test:3000", true},  // the site's own name
      {"127.0.0.1", "", "http://127.0.0.1:3000", true},                       // no browser omits it
      {"127.0.0.1", "evil.example:3000", "http://127.0.0.1:3000", false},
      {"127.0.0.1", "localhost.evil.example", "http://127.0.0.1:3000", false},
      {"127.0.0.1", "127.0.0.1.evil.example", "http://127.0.0.1:3000", false},
      {"192.168.1.20", "127.0.0.1:3000", "http://0.0.0.0:3000", false},
      {"10.0.0.5", "localhost:3000", "http://0.0.0.0:3000", false},
      {"::ffff:192.168.1.20", "127.0.0.1:3000", "http://0.0.0.0:3000", false},
      {"fe80::1", "[::1]:3000", "http://[::]:3000", false},
      {"128.0.0.1", "127.0.0.1:3000", "http://0.0.0.0:3000", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quorella_local::mailbox_request_allowed(c.peer, c.host, c.site), c.allowed)
        << c.peer << " / " << c.host << " / " << c.site;
}

}  // namespace road
