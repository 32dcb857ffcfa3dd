// The web pages over real HTTP: sign-in with a cookie session, dashboard, minutes rendered with
// everything escaped, CSRF-safe edits, the .md download, and the e-mail landing pages.
#include "road_fixture.hpp"

#include "auth/flows.hpp"
#include "auth/users.hpp"
#include "core/crypto.hpp"

namespace road {

namespace {
// Keeps the name=value pair before the first ';', the part a browser sends back, and drops
// attributes such as HttpOnly. Without a ';' the whole header value is returned. The result is
// dereferenced, so the request must have got an answer.
std::string cookie_of(const httplib::Result& res) {
  const std::string c = res->get_header_value("Set-Cookie");
  return c.substr(0, c.find(';'));
}

// Values are percent-encoded but keys are written as they are, so keys must be plain text. The
// separator depends on whether anything has been written yet: {"title","x"}, {"csrf","a&b"} gives
// title=x&csrf=a%26b.
std::string form(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + k + "=" + httplib::detail::encode_query_param(v);
  return out;
}

// Returns the text after the first `a` up to the next `b`, or an empty string when `a` is missing.
// If `b` is missing, the length wraps to a huge number and substr returns the rest of the string.
std::string between(const std::string& s, const std::string& a, const std::string& b) {
  const size_t i = s.find(a);
  if (i == std::string::npos) return {};
  return s.substr(i + a.size(), s.find(b, i + a.size()) - i - a.size());
}
}  // namespace

TEST_F(Road, BrowserSessionDashboardMinutesEditAndDownload) {
  const Account ana = account("ana");
  // Holds the characters that matter in HTML text and attributes: angle brackets, both kinds of
  // quote and an ampersand. It goes into both the title and the Markdown, so the list and the
  // detail page are tested with the same text.
  const std::string evil = "<script>alert('x')</script> & \"co\"";
  auto saved = post_api(ana, "/api/actas", json{{"title", evil}, {"content", "# Título\n\n**Hola** " + evil}}.dump());
  const std::string id = json::parse(saved->body)["id"];

  // No cookie is sent yet, so the page must redirect to sign-in and remember where the visitor was
  // going.
  auto page = web().Get("/actas/" + id);
  EXPECT_EQ(page->status, 303);
  // (This client library percent-decodes header values as it reads them.)
  EXPECT_EQ(page->get_header_value("Location"), "/login?next=/actas/" + id);

  auto wrong = web().Post("/login", form({{"email", ana.email}, {"password", "nope"}, {"next", "/dashboard"}}),
                          "application/x-www-form-urlencoded");
  EXPECT_EQ(wrong->status, 400);
  EXPECT_NE(wrong->body.find("Correo o contraseña incorrectos."), std::string::npos);

  // A `next` that begins with two slashes is a URL on another host to a browser. The expected
  // redirect is therefore the dashboard, not the given value.
  auto login = web().Post("/login", form({{"email", ana.email}, {"password", "secret123"}, {"next", "//evil.example/"}}),
                          "application/x-www-form-urlencoded");
  ASSERT_EQ(login->status, 303);
  EXPECT_EQ(login->get_header_value("Location"), "/dashboard");
  const std::string set_cookie = login->get_header_value("Set-Cookie");
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos);
  const httplib::Headers cookie{{"Cookie", cookie_of(login)}};

  auto dash = web().Get("/dashboard", cookie);
  ASSERT_EQ(dash->status, 200);
  EXPECT_NE(dash->body.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;co&quot;"), std::string::npos);
  // The search covers the whole page, so a bare script tag in the page's own template would fail
  // this too.
  EXPECT_EQ(dash->body.find("<script>"), std::string::npos);

  auto acta = web().Get("/actas/" + id, cookie);
  ASSERT_EQ(acta->status, 200);
  // Markdown marks must become HTML while tags typed by the user stay text, so the two are checked
  // on the same content.
  EXPECT_NE(acta->body.find("<h1>Título</h1>"), std::string::npos);
  EXPECT_NE(acta->body.find("<strong>Hola</strong>"), std::string::npos);
  EXPECT_EQ(acta->body.find("<script>"), std::string::npos);
  EXPECT_NE(acta->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  // The token is read from the edit form as a browser would submit it. The requests below then
  // vary one thing at a time: a wrong token, a right token with a foreign Origin, and a right
  // token with no Origin header.
  const std::string csrf = between(acta->body, "name=\"csrf\" value=\"", "\"");
  ASSERT_FALSE(csrf.empty());

  // Edits need the page's token and this origin.
  auto forged = web().Post("/actas/" + id, cookie, form({{"title", "x"}, {"content", "y"}, {"csrf", "guess"}}),
                           "application/x-www-form-urlencoded");
  EXPECT_EQ(forged->status, 403);
  httplib::Headers cross = cookie;
  cross.emplace("Origin", "https://evil.example");
  auto cross_site = web().Post("/actas/" + id, cross, form({{"title", "x"}, {"content", "y"}, {"csrf", csrf}}),
                               "application/x-www-form-urlencoded");
  EXPECT_EQ(cross_site->status, 403);
  auto edit = web().Post("/actas/" + id, cookie, form({{"title", "Comité / Mayo"}, {"content", "# Nuevo\n\n- uno"}, {"csrf", csrf}}),
                         "application/x-www-form-urlencoded");
  ASSERT_EQ(edit->status, 303);
  // Reads the minutes back through the JSON API, which shows that the form changed the stored text
  // and that neither refused request did.
  EXPECT_EQ(json::parse(get_api(ana, "/api/actas/" + id)->body)["content"], "# Nuevo\n\n- uno");

  auto dl = web().Get("/actas/" + id + "/descargar", cookie);
  ASSERT_EQ(dl->status, 200);
  // The download ends with a newline that the stored content does not have.
  EXPECT_EQ(dl->body, "# Nuevo\n\n- uno\n");
  EXPECT_NE(dl->get_header_value("Content-Type").find("text/markdown"), std::string::npos);
  // For the title "Comité / Mayo" the slash is dropped, which leaves two spaces. In the plain name
  // the é becomes two underscores, one for each of its UTF-8 bytes; the filename* form keeps the
  // bytes, seen here already decoded by the client.
  EXPECT_EQ(dl->get_header_value("Content-Disposition"),
            "attachment; filename=\"Comit__  Mayo.md\"; filename*=UTF-8''Comit\xC3\xA9  Mayo.md");

  // Someone else's minutes do not exist for this browser.
  const Account bob = account("bob");
  auto bobs = post_api(bob, "/api/actas", json{{"content", "# De Bob"}}.dump());
  EXPECT_EQ(web().Get("/actas/" + json::parse(bobs->body)["id"].get<std::string>(), cookie)->status, 404);

  // The same cookie is sent again after signing out, so the redirect shows that the session ended
  // on the server, not just in the browser.
  auto out = web().Post("/logout", cookie, "", "application/x-www-form-urlencoded");
  EXPECT_EQ(out->status, 303);
  EXPECT_EQ(web().Get("/dashboard", cookie)->status, 303);
}

TEST_F(Road, EmailLandingPagesAndThePasswordForm) {
  // Any code gets the plain confirmation page, as "abc" shows. Once `next` names the password
  // form, the code has to be a known one.
  auto confirmed = web().Get("/auth/callback?code=abc");
  ASSERT_EQ(confirmed->status, 200);
  EXPECT_NE(confirmed->body.find("Cuenta confirmada. Vuelve a la aplicación"), std::string::npos);
  EXPECT_EQ(confirmed->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(web().Get("/auth/callback?error=access_denied&error_description=expired")->status, 400);
  EXPECT_EQ(web().Get("/auth/callback?next=/auth/update-password&code=unknown")->status, 400);

  const Account ana = account("ana");
  auto& ctx = app_->ctx();
  // Creates the recovery code directly, without going through a mail. The form never presents a
  // verifier, so the challenge text has no effect here.
  const std::string code = quorella_local::create_flow(ctx, ana.id, "challenge-not-used-by-the-web-form-xxxxxxxxxxxxx", "s256",
                                                          quorella_local::kPasswordFormRecovery);
  // Showing the form must not use up the code, because the posts below send it again.
  auto formpage = web().Get("/auth/callback?next=/auth/update-password&code=" + code);
  ASSERT_EQ(formpage->status, 200);
  EXPECT_NE(formpage->body.find("Nueva contraseña"), std::string::npos);

  // A mismatch is refused before the code is spent; the next post succeeds with the same code.
  auto mismatch = web().Post("/auth/update-password", form({{"code", code}, {"password", "nueva-123"}, {"password_confirm", "otra-123"}}),
                             "application/x-www-form-urlencoded");
  EXPECT_EQ(mismatch->status, 400);
  EXPECT_NE(mismatch->body.find("Las contraseñas no coinciden."), std::string::npos);
  auto done = web().Post("/auth/update-password", form({{"code", code}, {"password", "nueva-123"}, {"password_confirm", "nueva-123"}}),
                         "application/x-www-form-urlencoded");
  ASSERT_EQ(done->status, 200);
  EXPECT_NE(done->body.find("Contraseña actualizada."), std::string::npos);
  // The code works once, the old sessions are over, and the new password signs in.
  EXPECT_EQ(web().Post("/auth/update-password", form({{"code", code}, {"password", "x-123456"}, {"password_confirm", "x-123456"}}),
                       "application/x-www-form-urlencoded")->status, 400);
  EXPECT_EQ(get_api(ana, "/api/me")->status, 401);
  // Checks the stored hash directly, so a new sign-in is not needed to prove the change.
  auto user = quorella_local::find_user_by_email(ctx.db, ana.email);
  EXPECT_TRUE(quorella_local::verify_password(user->password_hash, "nueva-123"));

  for (const char* p : {"/terminos", "/privacidad"}) EXPECT_EQ(web().Get(p)->status, 200) << p;
}

}  // namespace road
