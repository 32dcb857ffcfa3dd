/*
 * Serves the page that lists the stored mails. A request must pass the check of its peer address
 * and Host header before the outbox is read; the mails are then reversed, and each link's state is
 * looked up in the database while its entry is built. Nothing is kept between requests, so a
 * reload shows new mails and newly used links.
 */
#include "pages/mailbox.hpp"

#include <algorithm>
#include <cctype>

#include "auth/mail.hpp"
#include "core/crypto.hpp"
#include "pages/respond.hpp"

namespace quorella_local {

namespace {

constexpr size_t kShown = 100;  // the newest mails on the page

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold for bytes outside ASCII,
  // hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The host name of a Host header or of an origin's authority: "[::1]:3000" -> "::1",
// "LocalHost:3000" -> "localhost".
std::string host_name(std::string authority) {
  if (const size_t scheme = authority.find("://"); scheme != std::string::npos) authority.erase(0, scheme + 3);
  if (const size_t path = authority.find('/'); path != std::string::npos) authority.resize(path);
  // Brackets are handled before the cut at the first colon, which would fall inside an IPv6
  // address. A missing closing bracket gives an empty name, which matches none of the allowed
  // ones.
  if (!authority.empty() && authority[0] == '[') {
    const size_t end = authority.find(']');
    return end == std::string::npos ? std::string() : lower(authority.substr(1, end - 1));
  }
  if (const size_t colon = authority.find(':'); colon != std::string::npos) authority.resize(colon);
  return lower(authority);
}

// 127.0.0.0/8 written as a dotted quad.
bool loopback_v4(const std::string& a) {
  // The prefix alone is not enough: "127.example.org" starts the same way but is a host name, and
  // its first letter ends the check below.
  if (!a.starts_with("127.")) return false;
  int dots = 0;
  for (char c : a) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

bool loopback_address(const std::string& a) {
  const std::string l = lower(a);
  return l == "::1" || loopback_v4(l) || (l.starts_with("::ffff:") && loopback_v4(l.substr(7)));
}

std::string kind_label(const std::string& type) {
  if (type == "signup") return "Confirmación de cuenta";
  if (type == "recovery") return "Recuperación de contraseña";
  return type;
}

// "2026-12-15T10:53:57.101Z" -> "15/12/2026 10:53:57 UTC"; anything else as it is.
std::string sent_text(const std::string& iso) {
  // At least 19 characters keep each substr below inside the text, as the last one ends at 11 + 8
  // = 19.
  if (iso.size() < 19 || iso[4] != '-' || iso[10] != 'T') return iso;
  return iso.substr(8, 2) + "/" + iso.substr(5, 2) + "/" + iso.substr(0, 4) + " " + iso.substr(11, 8) + " UTC";
}

// Whether the mail's link still works: its token is kept until it is used and only honoured for
// the links' lifetime.
std::string link_state(Ctx& ctx, const std::string& link) {
  // An empty result means that no state can be told, as for a link without a query or token; the
  // page then shows none.
  const size_t q = link.find('?');
  if (q == std::string::npos) return {};
  httplib::Params params;
  httplib::detail::parse_query_text(link.substr(q + 1), params);
  const auto token = params.find("token");
  if (token == params.end() || token->second.empty()) return {};
  std::optional<int64_t> created;
  // Tokens are looked up by their SHA-256, so the one in the link is hashed first.
  ctx.db.exec("SELECT created_at FROM email_tokens WHERE token_hash = ?", {sha256_hex(token->second)},
              [&](const Row& r) { created = r.i64(0); });
  if (!created) return "ya usado";
  // Times are in milliseconds and the lifetime in seconds. With a lifetime of 3600, a link aged
  // exactly 3,600,000 ms still counts as unused and one millisecond more makes it expired.
  if (ctx.clock.now_ms() - *created > ctx.cfg.email_link_ttl_s * 1000) return "caducado";
  return "sin usar";
}

void mailbox_page(Ctx& ctx, httplib::Response& res) {
  auto mails = list_outbox(ctx.cfg.data_dir);
  std::reverse(mails.begin(), mails.end());
  std::string body =
      "<h1>Buzón local</h1><p class=\"muted\">quorella-local no envía correos: guarda aquí los de "
      "confirmación de cuenta y de recuperación de contraseña, con sus enlaces. Esta página solo se abre "
      "desde este equipo.</p><p><a href=\"" + std::string(kMailboxPath) + "\">Actualizar</a></p>";
  if (mails.empty()) {
    body += "<p class=\"empty\">Aún no hay correos. Cuando crees una cuenta o pidas recuperar tu contraseña, "
            "el correo aparecerá aquí.</p>";
    return send_page(res, 200, "Buzón local", body);
  }
  body += "<ul class=\"actas mails\">";
  // The limit also bounds the work: each entry costs a database lookup, so a page makes at most
  // 100.
  for (size_t i = 0; i < mails.size() && i < kShown; ++i) {
    const auto& m = mails[i];
    // A missing key gives an empty text, so an incomplete mail is still listed.
    const std::string type = m.value("type", "");
    const std::string link = m.value("link", "");
    const std::string state = link_state(ctx, link);
    // The mail's own fields are escaped because they may hold markup. The state is not, being one
    // of the fixed texts of link_state.
    body += "<li class=\"mail\" data-type=\"" + html_escape(type) + "\"><strong>" +
            html_escape(m.value("subject", "")) + "</strong><br><span class=\"muted\">Para " +
            html_escape(m.value("to", "")) + " · " + html_escape(sent_text(m.value("sentAt", ""))) + " · " +
            html_escape(kind_label(type)) + "</span><br><a class=\"link\" href=\"" + html_escape(link) +
            "\">Abrir el enlace</a>" +
            (state.empty() ? "" : " <span class=\"muted state\">(" + state + ")</span>") +
            "<br><code>" + html_escape(link) + "</code></li>";
  }
  body += "</ul>";
  if (mails.size() > kShown)
    body += "<p class=\"muted\">Se muestran los " + std::to_string(kShown) + " correos más recientes de " +
            std::to_string(mails.size()) + ".</p>";
  send_page(res, 200, "Buzón local", body);
}

}  // namespace

bool mailbox_request_allowed(const std::string& peer, const std::string& host_header, const std::string& site_url) {
  // The peer comes from the socket and is tested first, so no Host header can admit another
  // computer.
  if (!loopback_address(peer)) return false;
  // Browsers always name the host; a name that is not this computer's is a page elsewhere that
  // points its own name at 127.0.0.1.
  if (host_header.empty()) return true;
  const std::string host = host_name(host_header);
  if (host == "localhost" || loopback_address(host)) return true;
  const std::string site = host_name(site_url);
  return !site.empty() && host == site;
}

void add_mailbox_page(httplib::Server& server, Ctx& ctx) {
  server.Get(kMailboxPath, [&ctx](const httplib::Request& req, httplib::Response& res) {
    if (!mailbox_request_allowed(req.remote_addr, req.get_header_value("Host"), ctx.cfg.site_url))
      return send_page(res, 403, "Buzón local",
                       "<h1>Buzón local</h1><p class=\"error\" data-code=\"mailbox_local_only\">El buzón solo "
                       "se puede abrir desde el equipo donde corre quorella-local.</p>");
    mailbox_page(ctx, res);
  });
}

}  // namespace quorella_local
