/*
 * Defines the handlers of the web API for the account, generation jobs and minutes. A handler
 * first resolves the bearer token to a user, then checks its input, and only then reads or changes
 * records. The helpers signed_in, json_object and owned_job send the error answer themselves and
 * return nullopt, so their callers just return. Records are compared with the signed-in user
 * before they are shown or changed, and a foreign record gets the same 404 as a missing one.
 */
#include "api/routes.hpp"

#include "api/actas.hpp"
#include "api/errors.hpp"
#include "api/jobs.hpp"
#include "api/validate.hpp"
#include "auth/tokens.hpp"
#include "auth/users.hpp"
#include "core/http.hpp"
#include "storage/objects.hpp"

namespace quorella_local {

namespace {
using nlohmann::json;

// The signed-in user behind the bearer token; answers 401 and returns nullopt otherwise.
std::optional<Principal> signed_in(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  auto p = check_access_token(ctx, bearer_token(req));
  if (p) return *p;
  // The choice rests on this exact text from the token check; if the wording there changes,
  // expired sessions are answered as "unauthorized" instead of "session_expired".
  if (p.error().detail == "token is expired")
    api_error(res, ApiError::session_expired, "Tu sesión expiró. Vuelve a iniciar sesión.");
  else
    api_error(res, ApiError::unauthorized, "No autenticado");
  return std::nullopt;
}

// The request body as a JSON object; answers 400 and returns nullopt otherwise.
std::optional<json> json_object(const httplib::Request& req, httplib::Response& res) {
  auto body = parse_json(req);
  if (!body) {
    api_error(res, ApiError::invalid_json, "El cuerpo de la solicitud no es JSON válido.");
    return std::nullopt;
  }
  // Valid JSON such as [1, 2] parses but has no named members, which Fields relies on.
  if (!body->is_object()) {
    api_error(res, ApiError::invalid_json, "El cuerpo de la solicitud debe ser un objeto JSON.");
    return std::nullopt;
  }
  return body;
}

void create_audio_job(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  auto p = signed_in(ctx, req, res);
  if (!p) return;
  auto body = json_object(req, res);
  if (!body) return;
  // Fields keeps a reference to the body, so `body` has to outlive it. After a first problem the
  // later reads return nullopt, which is why a single ok() test after the last read is enough and
  // why the required values may be dereferenced only after it.
  Fields f(*body);
  const auto audio_url = f.text("audioUrl", true);
  const auto audio_path = f.text("audioPath", true);
  const auto audio_name = f.text("audioName", false, 500);
  const auto audio_type = f.text("audioType", false, 200);
  const auto storage = f.text("storageType", false, 50);
  // Checked for its type and length, but the value itself is not used.
  f.optional_text("groupId");
  if (!f.ok()) return api_error(res, ApiError::invalid_argument, f.error());
  if (storage && *storage != "supabase")
    return api_error(res, ApiError::invalid_argument, "El campo storageType debe ser \"supabase\".");
  // A missing type counts as MP3. "audio/mpeg" and "audio/mp3" both pass the test below, while
  // "audio/wav" is answered with 415.
  const std::string type = audio_type.value_or("audio/mpeg");
  if (type.find("mpeg") == std::string::npos && type.find("mp3") == std::string::npos)
    return api_error(res, ApiError::unsupported_audio, "Por ahora solo podemos procesar audio MP3.");
  // The audio is read from this server's own storage, never fetched: the link must be this
  // server's signed link for the caller's own object.
  if (!valid_object_name(*audio_path) || !audio_path->starts_with(user_prefix(p->user_id)))
    return api_error(res, ApiError::not_found, "No encontramos el audio subido.");
  // The path was tied to the caller above, and this ties the link to that same path, so a valid
  // link for another object does not match.
  switch (check_signed_audio_url(ctx, *audio_url, *audio_path)) {
    case LinkCheck::ok: break;
    case LinkCheck::expired: return api_error(res, ApiError::link_expired, "El enlace del audio expiró. Vuelve a subir la grabación.");
    case LinkCheck::invalid: return api_error(res, ApiError::link_invalid, "El enlace del audio no es válido.");
  }
  // A link can outlast its object, so the stored record is looked up too, and its owner is
  // compared as well as the path prefix.
  auto obj = find_object(ctx, kAudioBucket, *audio_path);
  if (!obj || obj->owner != p->user_id) return api_error(res, ApiError::not_found, "No encontramos el audio subido.");

  bool existing = false;
  // A name made only of white space counts as missing and gets the default.
  const std::string name = audio_name && !trim(*audio_name).empty() ? trim(*audio_name) : "Grabación de escritorio.mp3";
  // When the user already has an active job, that job comes back with 200 and the new audio is not
  // queued. A new job gives 201, and only then is the worker woken.
  Job job = create_or_find_active(ctx, NewJob{p->user_id, *audio_path, name, type}, existing);
  if (!existing) ctx.wake_worker();
  send_json(res, existing ? 200 : 201, Json{{"job", job_json(job)}, {"existing", existing}});
}

// An unknown id and another user's job give the same answer, so the reply does not tell whether
// the id exists.
std::optional<Job> owned_job(Ctx& ctx, const Principal& p, const std::string& id, httplib::Response& res) {
  auto job = find_job(ctx.db, id);
  if (!job || job->user_id != p.user_id) {
    api_error(res, ApiError::not_found, "No encontramos esa generación.");
    return std::nullopt;
  }
  return job;
}

void create_acta_route(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  auto p = signed_in(ctx, req, res);
  if (!p) return;
  auto body = json_object(req, res);
  if (!body) return;
  Fields f(*body);
  const auto title = f.text("title", false, 500);
  const auto content = f.text("content", true, 1024 * 1024);
  const auto model = f.optional_text("modelUsed", 200);
  const auto job_id = f.optional_text("generationJobId", 100);
  f.optional_text("groupId");
  if (!f.ok()) return api_error(res, ApiError::invalid_argument, f.error());
  if (trim(*content).empty()) return api_error(res, ApiError::invalid_argument, "El acta no tiene contenido.");
  // The job has to belong to the caller before its id is stored with the minutes, since
  // create_acta does not check this.
  if (job_id) {
    auto job = find_job(ctx.db, *job_id);
    if (!job || job->user_id != p->user_id) return api_error(res, ApiError::not_found, "No encontramos esa generación.");
  }
  // source keeps the default from the struct; id and both times are filled in by create_acta.
  Acta a;
  a.user_id = p->user_id;
  a.title = title && !trim(*title).empty() ? trim(*title) : "Acta de reunión";
  a.content = trim(*content);
  a.model_used = model;
  a.generation_job_id = job_id;
  bool created = false;
  // When minutes from this job exist already, `saved` holds the stored title and content rather
  // than the ones just sent, and the status is 200 instead of 201.
  const Acta saved = create_acta(ctx, a, created);
  send_json(res, created ? 201 : 200, acta_json(saved));
}

void list_actas_route(Ctx& ctx, const httplib::Request& req, httplib::Response& res) {
  auto p = signed_in(ctx, req, res);
  if (!p) return;
  int limit = 50;
  if (req.has_param("limit")) {
    const std::string v = req.get_param_value("limit");
    limit = 0;
    for (char c : v) {
      // Stopping once the value has passed 1000 keeps the int from overflowing on long input. For
      // "99999" the value grows to 9999 and the fifth digit then sets -1, while "100" gives 1, 10,
      // 100 and is accepted. A sign, space or letter also gives -1.
      if (c < '0' || c > '9' || limit > 1000) { limit = -1; break; }
      limit = limit * 10 + (c - '0');
    }
    if (v.empty() || limit < 1 || limit > 100)
      return api_error(res, ApiError::invalid_argument, "El parámetro limit debe ser un número entre 1 y 100.");
  }
  Json out = Json::array();
  for (const auto& a : list_actas(ctx.db, p->user_id, limit)) out.push_back(acta_summary_json(a));
  send_json(res, 200, out);
}
}  // namespace

// The handlers capture ctx by reference, so it has to live as long as the server does.
void add_api_routes(httplib::Server& server, Ctx& ctx) {
  server.Get("/api/me", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto p = signed_in(ctx, req, res);
    if (!p) return;
    auto u = find_user_by_id(ctx.db, p->user_id);
    // A token can still be valid when its user record is gone; that is answered as not signed in.
    if (!u) return api_error(res, ApiError::unauthorized, "No autenticado");
    send_json(res, 200, Json{{"id", u->id}, {"email", u->email},
                             {"fullName", u->user_metadata.value("full_name", "")}, {"plan", u->plan}});
  });
  // Has to be registered before the pattern for a single job below: httplib tries GET routes in
  // order, and the pattern would take "active" for a job id.
  server.Get("/api/generation-jobs/active", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto p = signed_in(ctx, req, res);
    if (!p) return;
    auto job = active_job(ctx.db, p->user_id);
    send_json(res, 200, Json{{"job", job ? job_json(*job) : Json(nullptr)}});
  });
  server.Post("/api/generation-jobs/audio", [&ctx](const httplib::Request& req, httplib::Response& res) {
    create_audio_job(ctx, req, res);
  });
  server.Get(R"(/api/generation-jobs/([^/]+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto p = signed_in(ctx, req, res);
    if (!p) return;
    if (auto job = owned_job(ctx, *p, req.matches[1], res)) send_json(res, 200, job_json(*job));
  });
  server.Post(R"(/api/generation-jobs/([^/]+)/cancel)", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto p = signed_in(ctx, req, res);
    if (!p) return;
    auto job = owned_job(ctx, *p, req.matches[1], res);
    if (!job) return;
    // The job may end between the lookup and this call. The state test inside the UPDATE decides,
    // so a job that has just finished gets 409 and keeps its result.
    if (!cancel_job(ctx, job->id)) return api_error(res, ApiError::already_finished, "Esa generación ya terminó.");
    ctx.wake_worker();
    // Read again because `job` still holds the state from before the cancellation.
    send_json(res, 200, Json{{"ok", true}, {"job", job_json(*find_job(ctx.db, job->id))}});
  });
  server.Post("/api/actas", [&ctx](const httplib::Request& req, httplib::Response& res) {
    create_acta_route(ctx, req, res);
  });
  server.Get("/api/actas", [&ctx](const httplib::Request& req, httplib::Response& res) {
    list_actas_route(ctx, req, res);
  });
  // The pattern needs one more path segment, so it does not compete with the list route above.
  server.Get(R"(/api/actas/([^/]+))", [&ctx](const httplib::Request& req, httplib::Response& res) {
    auto p = signed_in(ctx, req, res);
    if (!p) return;
    auto a = find_acta(ctx.db, req.matches[1]);
    if (!a || a->user_id != p->user_id) return api_error(res, ApiError::not_found, "No encontramos esa acta.");
    send_json(res, 200, acta_json(*a));
  });
}

}  // namespace quorella_local
