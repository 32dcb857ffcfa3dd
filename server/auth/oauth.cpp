// GET /auth/v1/authorize shows a local consent page in place of Google's or Apple's sign-in;
// "Continuar" signs the given address in and sends the browser back with a PKCE auth code.
#include <string>

#include "auth/errors.hpp"
#include "auth/flows.hpp"
#include "auth/redirects.hpp"
#include "auth/routes.hpp"
#include "auth/tokens.hpp"
#include "auth/users.hpp"
#include "pages/html.hpp"

namespace quorella_local {

namespace {
// Anything but "apple" is labelled Google, so the routes check known_provider before a page is
// built.
std::string provider_label(const std::string& p) { return p == "apple" ? "Apple" : "Google"; }

// Only the value is escaped, since it comes from the request; the name goes in as it is and must
// be a literal from the code.
std::string hidden(const std::string& name, const std::string& value) {
  return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + html_escape(value) + "\">";
}

bool known_provider(const std::string& p) { return p == "google" || p == "apple"; }

// Serves both the first visit and a refused form. The request's provider, redirect and PKCE values
// are copied into hidden fields, because the server keeps no state between the page and its
// submission.
void consent_page(const httplib::Request& req, httplib::Response& res, const std::string& error) {
  const std::string provider = req.get_param_value("provider");
  const std::string label = provider_label(provider);
  // After a refused submission the typed address is shown again; on a first visit without one,
  // login_hint fills the field.
  std::string email = req.has_param("email") ? req.get_param_value("email") : req.get_param_value("login_hint");
  std::string body = "<h1>Continuar con " + html_escape(label) + "</h1>"
                     "<p>Este servidor local reemplaza el inicio de sesión de " + html_escape(label) +
                     ". Escribe el correo con el que quieres entrar a Quorella.</p>";
  if (!error.empty()) body += "<p class=\"error\">" + html_escape(error) + "</p>";
  body += "<form method=\"post\" action=\"/auth/v1/authorize/consent\">" + hidden("provider", provider) +
          hidden("redirect_to", req.get_param_value("redirect_to")) +
          hidden("code_challenge", req.get_param_value("code_challenge")) +
          hidden("code_challenge_method", req.get_param_value("code_challenge_method")) +
          "<label for=\"email\">Correo</label><input id=\"email\" name=\"email\" type=\"email\" "
          "autocomplete=\"email\" required value=\"" + html_escape(email) + "\">"
          "<button type=\"submit\">Continuar</button></form>";
  // The page needs no scripts, so the policy allows inline styles and little else. Both headers
  // forbid framing, so that another site cannot overlay the consent button.
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
  res.set_header("X-Frame-Options", "DENY");
  res.set_content(html_page("Continuar con " + label, body), "text/html; charset=utf-8");
}
}  // namespace

void add_oauth_routes(httplib::Server& server, Ctx& ctx) {
  server.Get("/auth/v1/authorize", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const std::string provider = req.get_param_value("provider");
    if (!known_provider(provider))
      return auth_error(res, 400, "validation_failed", "Unsupported provider: provider is not enabled");
    const std::string challenge = req.get_param_value("code_challenge");
    const std::string method = req.get_param_value("code_challenge_method");
    // A request without a challenge passes whatever its method says; it ends in the implicit
    // branch of the consent route.
    if (!challenge.empty() && !valid_challenge_method(method))
      return auth_error(res, 400, "validation_failed", "Invalid code challenge method");
    consent_page(req, res, "");
  });

  server.Post("/auth/v1/authorize/consent", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const std::string provider = req.get_param_value("provider");
    // The checks of the first page are repeated because the hidden fields come back from the
    // browser and may have been changed.
    if (!known_provider(provider))
      return auth_error(res, 400, "validation_failed", "Unsupported provider: provider is not enabled");
    const std::string email = normalize_email(req.get_param_value("email"));
    if (!valid_email(email)) return consent_page(req, res, "Revisa que el correo esté bien escrito.");
    const std::string challenge = req.get_param_value("code_challenge");
    const std::string method = req.get_param_value("code_challenge_method");
    if (!challenge.empty() && !valid_challenge_method(method))
      return auth_error(res, 400, "validation_failed", "Invalid code challenge method");
    // A redirect outside the allow-list is replaced by the site's own callback, not refused.
    const std::string redirect = allowed_redirect(ctx, req.get_param_value("redirect_to"));

    auto user = find_user_by_email(ctx.db, email);
    if (!user) {
      try {
        nlohmann::json meta{{"email", email}, {"full_name", email.substr(0, email.find('@'))}};
        // The empty password hash keeps the account out of password sign-in, which rejects
        // accounts without one. The last argument marks the address as confirmed from the start.
        user = create_user(ctx, email, "", provider, meta, ctx.clock.now_ms());
      } catch (const DbError&) {
        user = find_user_by_email(ctx.db, email);
      }
    } else if (user->provider != provider) {
      // This page vouches for nobody: it may only sign in accounts made through it, never take
      // over an account that has a password or belongs to the other provider.
      return consent_page(req, res, "Ya existe una cuenta con este correo. Inicia sesión con tu contraseña.");
    }
    // Reached without a user only when the insert failed and the second lookup found nothing
    // either.
    if (!user) return auth_error(res, 500, "unexpected_failure", "Could not create user");
    if (!challenge.empty()) {
      // With a challenge the browser gets just a code, worthless without the verifier that the
      // client kept. Status 303 makes the browser follow the form post with a GET.
      const std::string code = create_flow(ctx, user->id, challenge, method, "oauth");
      return res.set_redirect(add_query(redirect, "code", code), 303);
    }
    // Without a challenge the session itself goes back, in the URL fragment, which browsers do not
    // send to the server they are redirected to.
    const auto s = start_session(ctx, *find_user_by_id(ctx.db, user->id), "oauth");
    res.set_redirect(redirect + "#access_token=" + s["access_token"].get<std::string>() +
                         "&expires_at=" + std::to_string(s["expires_at"].get<int64_t>()) +
                         "&expires_in=" + std::to_string(s["expires_in"].get<int64_t>()) +
                         "&provider_token=&refresh_token=" + s["refresh_token"].get<std::string>() +
                         "&token_type=bearer",
                     303);
  });
}

}  // namespace quorella_local
