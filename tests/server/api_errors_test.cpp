// Every failure of the web API answers in one shape, {"error": Spanish text, "code": stable code},
// whatever produced it: a route's own check, an address with no route, a body over the size
// limit, a failure of the server itself. The backend's auth and storage routes keep the shapes
// of the protocol their client reads.
#include "road_fixture.hpp"

namespace road {

namespace {
// Checks the API error shape: exactly the two members, a non-empty text and the code.
void expect_api_error(const httplib::Result& res, int status, const std::string& code,
                      const std::string& text = "") {
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, status) << res->body;
  EXPECT_NE(res->get_header_value("Content-Type").find("application/json"), std::string::npos);
  const json body = json::parse(res->body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << res->body;
  EXPECT_EQ(body.size(), 2u) << res->body;
  ASSERT_TRUE(body.contains("error") && body["error"].is_string()) << res->body;
  EXPECT_FALSE(body["error"].get<std::string>().empty());
  if (!text.empty()) {
    EXPECT_EQ(body["error"], text);
  }
  EXPECT_EQ(body.value("code", ""), code) << res->body;
}
}  // namespace

TEST_F(Road, EveryApiFailureHasTheOneErrorShape) {
  const Account ana = account("ana");
  const std::string path = upload(ana, test_mp3());
  const std::string url = sign(ana, path, 60);
  const json finished = start_job(ana);
  const std::string job_id = finished["id"];
  ASSERT_EQ(post_api(ana, "/api/generation-jobs/" + job_id + "/cancel", "")->status, 200);
  json webm = job_body(url, path);
  webm["audioType"] = "audio/webm";

  struct Case {
    const char* what;
    std::function<httplib::Result()> call;
    int status;
    const char* code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no token", [&] { return web().Get("/api/me"); }, 401, "unauthorized", "No autenticado"},
      {"bad token", [&] { return web().Get("/api/actas", httplib::Headers{{"Authorization", "Bearer x.y.z"}}); },
       401, "unauthorized", "No autenticado"},
      {"not JSON", [&] { return post_api(ana, "/api/actas", "{"); }, 400, "invalid_json",
       "El cuerpo de la solicitud no es JSON válido."},
      {"not an object", [&] { return post_api(ana, "/api/actas", "[]"); }, 400, "invalid_json",
       "El cuerpo de la solicitud debe ser un objeto JSON."},
      {"missing member", [&] { return post_api(ana, "/api/actas", R"({"title":"t"})"); }, 400,
       "invalid_argument", "Falta el campo content."},
      {"bad limit", [&] { return get_api(ana, "/api/actas?limit=0"); }, 400, "invalid_argument", ""},
      {"foreign link", [&] { return post_api(ana, "/api/generation-jobs/audio", job_body(url, "audio-temp/" + ana.id + "/otro.mp3").dump()); },
       400, "link_invalid", "El enlace del audio no es válido."},
      {"not MP3", [&] { return post_api(ana, "/api/generation-jobs/audio", webm.dump()); }, 415,
       "unsupported_audio", "Por ahora solo podemos procesar audio MP3."},
      {"no such minutes", [&] { return get_api(ana, "/api/actas/nada"); }, 404, "not_found",
       "No encontramos esa acta."},
      {"no such job", [&] { return get_api(ana, "/api/generation-jobs/nada"); }, 404, "not_found",
       "No encontramos esa generación."},
      {"no such address", [&] { return get_api(ana, "/api/nada/de/nada"); }, 404, "not_found", ""},
      {"no such method", [&] { return web().Delete("/api/actas", httplib::Headers{{"Authorization", "Bearer " + ana.token}}); },
       404, "not_found", ""},
      {"finished job", [&] { return post_api(ana, "/api/generation-jobs/" + job_id + "/cancel", ""); }, 409,
       "already_finished", "Esa generación ya terminó."},
      {"body over the limit", [&] { return post_api(ana, "/api/actas", std::string(9 * 1024 * 1024, ' ')); }, 413,
       "payload_too_large", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_api_error(c.call(), c.status, c.code, c.text);
  }

  // An expired access token is told apart from a missing one.
  clock_.advance_ms((app_->ctx().cfg.access_ttl_s + 1) * 1000);
  expect_api_error(get_api(ana, "/api/me"), 401, "session_expired", "Tu sesión expiró. Vuelve a iniciar sesión.");
}

TEST_F(Road, AFailureOfTheServerKeepsEachSurfacesShape) {
  const Account ana = account("ana");
  const std::string refresh_body =
      json{{"refresh_token", "cualquiera"}}.dump();
  // Break one table behind each surface.
  for (const char* table : {"actas", "objects", "refresh_tokens"})
    app_->ctx().db.exec(std::string("DROP TABLE ") + table);

  expect_api_error(get_api(ana, "/api/actas"), 500, "internal", "Error interno del servidor. Intenta de nuevo.");

  // The backend's clients read `message` (auth and storage alike).
  auto upload = backend().Post("/storage/v1/object/audio-uploads/audio-temp/" + ana.id + "/x.mp3", bearer(ana),
                               "abc", "audio/mpeg");
  auto refresh = backend().Post("/auth/v1/token?grant_type=refresh_token",
                                httplib::Headers{{"apikey", app_->ctx().cfg.anon_key}}, refresh_body, "application/json");
  for (const auto* res : {&upload, &refresh}) {
    ASSERT_TRUE(*res);
    EXPECT_EQ((*res)->status, 500);
    const json body = json::parse((*res)->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << (*res)->body;
    EXPECT_FALSE(body.value("message", "").empty()) << (*res)->body;
    EXPECT_NE(body.value("code", ""), "internal") << (*res)->body;
  }
}

}  // namespace road
