/*
 * Registers the browser routes: sign-in and sign-out, the list of minutes, their view, editing and
 * download, and then the account and mailbox pages. Handlers for a single item need a session,
 * then load the item through owned_acta, which checks its owner, and only then render or save.
 * Successful posts to the routes set up here end in a 303 redirect, so a reload does not send the
 * form again. Handlers keep a reference to ctx, which must outlive their use.
 */
#include "pages/routes.hpp"

#include "api/actas.hpp"
#include "api/validate.hpp"
#include "auth/guards.hpp"
#include "auth/users.hpp"
#include "core/crypto.hpp"
#include "core/http.hpp"
#include "pages/mailbox.hpp"
#include "pages/markdown.hpp"
#include "pages/respond.hpp"
#include "pages/web_session.hpp"

namespace quorella_local {

namespace {
// Only paths of this site are followed after signing in: "/" and a path segment, in printable
// ASCII without backslashes. Anything else (another host as "//host" or "/\host", a scheme,
// control characters that browsers drop or that break the header) leads to the dashboard.
std::string safe_next(const std::string& next) {
  const std::string fallback = "/dashboard";
  if (next.empty() || next[0] != '/' || next.size() > 2048) return fallback;
  // The size test lets a lone "/" through, which has no second character to look at.
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return fallback;
  // httplib has already decoded the query once, so a letter outside ASCII shows up here as raw
  // bytes and leads to the dashboard.
  for (unsigned char c : next)
    if (c <= 0x20 || c >= 0x7f || c == '\\') return fallback;
  return next;
}

// next and email are put back into the form, so a failed try loses only the password. status
// counts only together with an error; without one the page is sent as 200. code goes into a data
// attribute that names the failure without depending on the Spanish text.
void login_page(httplib::Response& res, const std::string& next, const std::string& error, const std::string& email,
                int status = 400, const std::string& code = "") {
  std::string body = "<h1>Inicia sesión</h1>";
  if (!error.empty())
    body += "<p class=\"error\"" + (code.empty() ? "" : " data-code=\"" + html_escape(code) + "\"") + ">" +
            html_escape(error) + "</p>";
  body += "<form method=\"post\" action=\"/login\">" + hidden_input("next", next) +
          "<label for=\"email\">Correo</label><input id=\"email\" name=\"email\" type=\"email\" "
          "autocomplete=\"email\" required value=\"" + html_escape(email) + "\">"
          "<label for=\"password\">Contraseña</label><input id=\"password\" name=\"password\" "
          "type=\"password\" autocomplete=\"current-password\" required>"
          "<button type=\"submit\">Entrar</button></form>"
          "<p class=\"muted\"><a href=\"/terminos\">Términos</a> · <a href=\"/privacidad\">Privacidad</a></p>";
  send_page(res, error.empty() ? 200 : status, "Inicia sesión", body);
}

// The signed-in browser's session, or a redirect to the sign-in form.
std::optional<WebSession> require_web_session(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  auto s = current_web_session(ctx, req);
  // The path goes along as next, so signing in leads back to this page; the query string is not
  // carried over. An empty result means that the response is already filled in, and callers must
  // return without touching it.
  if (!s) res.set_redirect("/login?next=" + url_encode(req.path), 303);
  return s;
}

std::string date_text(int64_t ms) {
  const std::string iso = iso_time(ms);  // 2026-12-15T10:53:57.101Z
  // The time above becomes "15/12/2026 10:53 UTC"; substr(11, 5) stops before the seconds.
  return iso.substr(8, 2) + "/" + iso.substr(5, 2) + "/" + iso.substr(0, 4) + " " + iso.substr(11, 5) + " UTC";
}

// An unknown id and an item of another user get the same 404, so the answer does not tell whether
// the id exists. On nullopt the response is complete and the caller only returns.
std::optional<Acta> owned_acta(Ctx& ctx, const WebSession& s, const std::string& id, httplib::Response& res) {
  auto a = find_acta(ctx.db, id);
  if (!a || a->user_id != s.user_id) {
    send_page(res, 404, "Acta no encontrada",
              "<h1>Acta no encontrada</h1><p>No encontramos esa acta en tu cuenta.</p><p><a href=\"/dashboard\">Ver mis actas</a></p>");
    return std::nullopt;
  }
  return a;
}

// Also used after a refused save, with the typed text in a and a status other than 200, which
// turns the notice into an error.
void acta_page(httplib::Response& res, const Acta& a, const WebSession& s, const std::string& notice, int status = 200) {
  std::string body = "<p class=\"muted\"><a href=\"/dashboard\">← Mis actas</a></p>";
  if (!notice.empty()) body += "<p class=\"" + std::string(status == 200 ? "ok" : "error") + "\">" + html_escape(notice) + "</p>";
  body += "<p class=\"muted\">" + html_escape(date_text(a.created_at)) +
          (a.model_used ? " · " + html_escape(*a.model_used) : "") +
          " · <a href=\"/actas/" + html_escape(a.id) + "/descargar\">Descargar .md</a></p>";
  // The content appears twice: rendered here, and below as escaped Markdown in the text area,
  // where an unescaped closing tag in the text would end the field early.
  body += "<article>" + markdown_to_html(a.content) + "</article>";
  // The form carries the session's csrf value, which the POST handler compares with the session
  // again.
  body += "<h2>Editar</h2><form method=\"post\" action=\"/actas/" + html_escape(a.id) + "\">" +
          hidden_input("csrf", s.csrf) +
          "<label for=\"title\">Título</label><input id=\"title\" name=\"title\" maxlength=\"500\" value=\"" +
          html_escape(a.title) + "\"><label for=\"content\">Contenido (Markdown)</label>"
          "<textarea id=\"content\" name=\"content\" required>" + html_escape(a.content) +
          "</textarea><button type=\"submit\">Guardar cambios</button></form>";
  send_page(res, status, a.title.empty() ? "Acta" : a.title, body);
}

// A file name for the download: the title without characters that file systems or headers mind.
std::string download_name(const std::string& title) {
  std::string n;
  for (unsigned char c : title) {
    // These characters are dropped, not replaced: "Acta 3/4: cierre" becomes "Acta 34 cierre".
    if (c < 0x20 || c == '"' || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '<' ||
        c == '>' || c == '|' || c == 0x7f)
      continue;
    n += static_cast<char>(c);
  }
  // Trimmed after the removal, which can leave blanks at the ends: "? Acta" gives "Acta". A title
  // with nothing left falls back to "acta".
  n = trim(n);
  if (n.empty()) n = "acta";
  if (n.size() > 120) n.resize(120);
  while (!n.empty() && (static_cast<unsigned char>(n.back()) & 0xC0) == 0x80) n.pop_back();  // no cut sequence
  if (!n.empty() && static_cast<unsigned char>(n.back()) >= 0xC0) n.pop_back();
  return n + ".md";
}
}  // namespace

void add_page_routes(httplib::Server& server, Ctx& ctx) {
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/dashboard", 303); });

  server.Get("/login", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // A browser that is already signed in skips the form and goes straight on.
    if (current_web_session(ctx, req)) return res.set_redirect(safe_next(req.get_param_value("next")), 303);
    login_page(res, safe_next(req.get_param_value("next")), "", "");
  });
  server.Post("/login", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // Checked again on the POST, because the hidden field comes from the client and need not be
    // the value that the form was given.
    const std::string next = safe_next(req.get_param_value("next"));
    const std::string email = req.get_param_value("email");
    // Comes before the password check, so a form posted from another site does not reach the
    // sign-in or its failure limiter.
    if (!same_origin_post(ctx, req)) return login_page(res, next, "Solicitud rechazada.", email, 400, "cross_origin");
    // The same check and the same failure limiter as the API's password sign-in.
    const SigninOutcome out = check_password_signin(ctx, email, req.get_param_value("password"));
    // Each result but ok returns from its case, so out.user is read below only after a successful
    // sign-in.
    switch (out.result) {
      case SigninResult::rate_limited:
        return login_page(res, next, "Demasiados intentos fallidos. Espera unos minutos y vuelve a intentarlo.", email,
                          429, "over_request_rate_limit");
      case SigninResult::invalid_credentials:
        return login_page(res, next, "Correo o contraseña incorrectos.", email, 400, "invalid_credentials");
      case SigninResult::not_confirmed:
        return login_page(res, next, "Confirma tu correo desde el enlace que te enviamos y vuelve a intentarlo.", email,
                          400, "email_not_confirmed");
      case SigninResult::ok:
        break;
    }
    begin_web_session(ctx, out.user->id, res);
    res.set_redirect(next, 303);
  });
  // Signing out takes a POST from this site, so a mere link or image address elsewhere cannot
  // trigger it.
  server.Post("/logout", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (!same_origin_post(ctx, req)) return send_page(res, 403, "Solicitud rechazada", "<h1>Solicitud rechazada</h1>");
    end_web_session(ctx, req, res);
    res.set_redirect("/login", 303);
  });

  server.Get("/dashboard", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto s = require_web_session(ctx, req, res);
    if (!s) return;
    // The user may not be found; the page then shows an empty address and still lists the items.
    auto user = find_user_by_id(ctx.db, s->user_id);
    std::string body = "<h1>Mis actas</h1><p class=\"muted\">" + html_escape(user ? user->email : "") +
                       "</p><form method=\"post\" action=\"/logout\"><button type=\"submit\">Cerrar sesión</button></form>";
    const auto actas = list_actas(ctx.db, s->user_id, 100);
    if (actas.empty()) body += "<p>Aún no tienes actas registradas.</p>";
    body += "<ul class=\"actas\">";
    for (const auto& a : actas)
      body += "<li><a href=\"/actas/" + html_escape(a.id) + "\">" +
              html_escape(a.title.empty() ? "Acta de Reunión" : a.title) + "</a><br><span class=\"muted\">" +
              html_escape(date_text(a.created_at)) + (a.model_used ? " · " + html_escape(*a.model_used) : "") +
              "</span></li>";
    body += "</ul>";
    send_page(res, 200, "Mis actas", body);
  });

  // The pattern takes a single path segment, so "/actas/7/descargar" does not match it and is left
  // to the download route.
  server.Get(R"(/actas/([^/]+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto s = require_web_session(ctx, req, res);
    if (!s) return;
    // The redirect after a save adds guardado; its presence alone brings up the notice.
    if (auto a = owned_acta(ctx, *s, req.matches[1], res))
      acta_page(res, *a, *s, req.has_param("guardado") ? "Cambios guardados." : "");
  });
  server.Post(R"(/actas/([^/]+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // A missing session gets the 403 below and no redirect, since coming back through next would
    // be a GET without the posted text.
    auto s = current_web_session(ctx, req);
    // The order matters: s is tested first, because the last check reads s->csrf.
    if (!s || !same_origin_post(ctx, req) || !constant_time_equal(req.get_param_value("csrf"), s->csrf))
      return send_page(res, 403, "Solicitud rechazada",
                       "<h1>Solicitud rechazada</h1><p>Vuelve a abrir el acta e intenta de nuevo.</p>");
    auto a = owned_acta(ctx, *s, req.matches[1], res);
    if (!a) return;
    const std::string title = trim(req.get_param_value("title"));
    const std::string content = trim(req.get_param_value("content"));
    // Works on a copy, so a refused save can show the typed text again while the stored item stays
    // unchanged. The id, owner and date come from the stored item, not from the form.
    Acta edited = *a;
    edited.title = title.empty() ? "Acta de reunión" : title;
    edited.content = content;
    if (content.empty()) return acta_page(res, edited, *s, "El acta no puede quedar vacía.", 400);
    // The title is measured with utf8_length, the content in bytes; a content of exactly 1,048,576
    // bytes is still accepted.
    if (utf8_length(title) > 500) return acta_page(res, edited, *s, "El título no puede superar 500 caracteres.", 400);
    if (content.size() > 1024 * 1024) return acta_page(res, edited, *s, "El acta es demasiado larga.", 400);
    update_acta(ctx, a->id, edited.title, edited.content);
    // The redirect loads the page anew, so the reader sees what was stored and not what was
    // posted.
    res.set_redirect("/actas/" + url_encode(a->id) + "?guardado=1", 303);
  });
  server.Get(R"(/actas/([^/]+)/descargar)", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto s = require_web_session(ctx, req, res);
    if (!s) return;
    auto a = owned_acta(ctx, *s, req.matches[1], res);
    if (!a) return;
    const std::string name = download_name(a->title);
    std::string ascii;
    // The plain filename is kept to ASCII, one underscore per byte: "Reunión.md" gives
    // "Reuni__n.md", as ó takes two bytes. The filename* form carries the real name,
    // percent-encoded. download_name has already removed quotes and backslashes, which would break
    // the quoted form.
    for (unsigned char c : name) ascii += c < 0x80 ? static_cast<char>(c) : '_';
    res.set_header("Content-Disposition",
                   "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + url_encode(name));
    res.set_header("X-Content-Type-Options", "nosniff");
    // The line end is added to the download only; the stored content does not change.
    res.set_content(a->content + "\n", "text/markdown; charset=utf-8");
  });

  // These two put their routes on the same server and share the same ctx.
  add_account_pages(server, ctx);
  add_mailbox_page(server, ctx);
}

}  // namespace quorella_local
