// Landing pages of the e-mail links (/auth/callback, the password form) and the legal pages.
#include "auth/flows.hpp"
#include "auth/tokens.hpp"
#include "auth/users.hpp"
#include "core/crypto.hpp"
#include "pages/respond.hpp"
#include "pages/routes.hpp"
#include "pages/web_session.hpp"

namespace quorella_local {

namespace {
// Shows the new-password form, with a message above it when error is not empty. The link's code
// travels in a hidden field, because the POST has to present it again and this function stores
// nothing between the two requests.
void password_form(httplib::Response& res, const std::string& code, const std::string& error) {
  std::string body = "<h1>Nueva contraseña</h1><p>Escribe la contraseña nueva para tu cuenta de Quorella.</p>";
  if (!error.empty()) body += "<p class=\"error\">" + html_escape(error) + "</p>";
  body += "<form method=\"post\" action=\"/auth/update-password\">" + hidden_input("code", code) +
          "<label for=\"password\">Contraseña nueva</label>"
          "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"new-password\" minlength=\"6\" required>"
          "<label for=\"password_confirm\">Repite la contraseña</label>"
          "<input id=\"password_confirm\" name=\"password_confirm\" type=\"password\" autocomplete=\"new-password\" minlength=\"6\" required>"
          "<button type=\"submit\">Guardar contraseña</button></form>";
  // An empty error means a first showing and gives 200; with a message the same form is sent as
  // 400.
  send_page(res, error.empty() ? 200 : 400, "Nueva contraseña", body);
}

// One answer for an error named in the address, a missing code and a code that the flow refuses,
// since the way out is the same in each case: ask for a new link.
void link_problem(httplib::Response& res) {
  send_page(res, 400, "Enlace no válido",
            "<h1>Enlace no válido</h1><p class=\"error\">El enlace no es válido o ya expiró. Vuelve a la "
            "aplicación y solicita uno nuevo.</p>");
}
}  // namespace

// The handlers keep a reference to ctx, so it must live as long as the server can still run them.
void add_account_pages(httplib::Server& server, Ctx& ctx) {
  server.Get("/auth/callback", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // httplib returns an empty string for a missing parameter, so "?error=" with no value counts
    // as no error.
    if (!req.get_param_value("error").empty() || !req.get_param_value("error_description").empty())
      return link_problem(res);
    const std::string code = req.get_param_value("code");
    const std::string next = req.get_param_value("next");
    // next is only compared with this one path here and is not used as a redirect target.
    if (next == "/auth/update-password") {
      // The form needs the code once more when it is posted, so both GET handlers pass false and
      // only the POST passes true.
      if (code.empty() || !password_form_flow(ctx, code, false)) return link_problem(res);
      return password_form(res, code, "");
    }
    if (!code.empty())
      return send_page(res, 200, "Cuenta confirmada",
                       "<h1>Cuenta confirmada</h1><p class=\"ok\">Cuenta confirmada. Vuelve a la aplicación "
                       "e inicia sesión con tu correo y tu contraseña.</p>");
    send_page(res, 200, "Quorella", "<h1>Quorella</h1><p>Vuelve a la aplicación para continuar.</p>");
  });

  server.Get("/auth/update-password", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const std::string code = req.get_param_value("code");
    // Without a working code this answers 200 with instructions, not the 400 link page, so someone
    // who opens the address by hand learns where to start.
    if (code.empty() || !password_form_flow(ctx, code, false))
      return send_page(res, 200, "Nueva contraseña",
                       "<h1>Nueva contraseña</h1><p>Abre el enlace que te enviamos por correo para "
                       "cambiar tu contraseña.</p>");
    password_form(res, code, "");
  });

  server.Post("/auth/update-password", [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (!same_origin_post(ctx, req)) return send_page(res, 403, "Solicitud rechazada", "<h1>Solicitud rechazada</h1>");
    const std::string code = req.get_param_value("code");
    const std::string password = req.get_param_value("password");
    // A client can skip the form's minlength and required, so the rules are checked again here.
    // Both checks come before the flow call with true, so a typo brings back the form with the
    // same code without reaching that call.
    if (password.size() < 6) return password_form(res, code, "La contraseña debe tener al menos 6 caracteres.");
    if (password != req.get_param_value("password_confirm"))
      return password_form(res, code, "Las contraseñas no coinciden.");
    // The account comes from the code alone; no field of the form names a user.
    auto user_id = password_form_flow(ctx, code, true);
    if (!user_id) return link_problem(res);
    const std::string hash = hash_password(password);
    // An empty hash means that hashing failed. Returning here leaves the stored password as it
    // was.
    if (hash.empty()) return password_form(res, code, "No pudimos guardar la contraseña. Intenta de nuevo.");
    // The hash is stored before the sessions are ended. In the other order, someone could sign in
    // with the old password between the two steps and keep that session.
    set_user_field(ctx.db, *user_id, "password_hash", hash, ctx.clock.now_ms());
    // A new password ends every session that the old one opened.
    end_sessions(ctx, *user_id, "", "global");
    // Browser sessions of these pages are rows of web_sessions; all of this user's go, so the
    // browser in use must sign in again too.
    ctx.db.exec("DELETE FROM web_sessions WHERE user_id = ?", {*user_id});
    send_page(res, 200, "Contraseña actualizada",
              "<h1>Contraseña actualizada</h1><p class=\"ok\">Contraseña actualizada. Vuelve a la "
              "aplicación e inicia sesión con tu nueva contraseña.</p>");
  });

  // The legal pages are fixed texts that need neither ctx nor a session, so the sign-in form can
  // link to them.
  server.Get("/terminos", [](const httplib::Request&, httplib::Response& res) {
    send_page(res, 200, "Términos",
              "<h1>Términos del servicio</h1><p>Este es un servidor local de Quorella para desarrollo y "
              "pruebas. Funciona por completo en tu equipo: las cuentas, las grabaciones y las actas se "
              "guardan en su carpeta de datos y no se envían a ningún otro lugar.</p><p>Las actas que "
              "genera son borradores: revísalas antes de compartirlas.</p>");
  });
  server.Get("/privacidad", [](const httplib::Request&, httplib::Response& res) {
    send_page(res, 200, "Privacidad",
              "<h1>Política de privacidad</h1><p>Este servidor local guarda tu correo, tu contraseña "
              "(solo como huella Argon2id), las grabaciones que subes y las actas en su carpeta de datos, "
              "en tu propio equipo. No usa cookies de seguimiento: solo una cookie de sesión cuando "
              "inicias sesión en la web. Los correos no se envían: quedan en la bandeja local.</p>");
  });
}

}  // namespace quorella_local
