// The API road over real HTTP on loopback: upload → job → worker → minutes → list, and the
// ways it can go wrong (running jobs, cancel, failed drafting, other users, expired links,
// malformed bodies, restarts).
#include "road_fixture.hpp"

#include "api/jobs.hpp"
#include "auth/users.hpp"
#include "worker/draft.hpp"

namespace road {

namespace {
// The wording matters: the basic draft files the "Acordamos" sentence under agreements and the
// "Ana se encarga" sentence under tasks.
const char* kTranscript =
    "Hola equipo. Hoy revisamos el presupuesto del trimestre. Acordamos reducir los viajes. "
    "Ana se encarga de enviar el informe el viernes.";

// The transcription program: checks it got a WAV, prints the text.
void with_transcriber(Road& r, TempDir& dir, quorella_local::Config& cfg) {
  (void)r;
  // The script exits with 3 unless its argument is a file starting with RIFF, so a job completes
  // only if the MP3 was converted first. The text sits in single quotes in the shell, so it must
  // not contain one.
  const auto script = write_script(dir.path, "transcribe.sh",
                                   "head -c 4 \"$1\" | grep -q RIFF || exit 3\necho '" + std::string(kTranscript) + "'");
  // The {wav} argument stands for the audio file's path, which the script reads as $1.
  cfg.transcribe_cmd = {script.string(), "{wav}"};
}
}  // namespace

TEST_F(Road, UploadJobWorkerMinutesAndList) {
  TempDir tools;
  // The fixture keeps this lambda, which refers to locals of the test. A later start() without a
  // tweak would run it again, so that must happen while `tools` still exists.
  start([&](quorella_local::Config& cfg) { with_transcriber(*this, tools, cfg); });
  const Account ana = account("ana");
  const std::string path = upload(ana, test_mp3());
  const std::string url = sign(ana, path);
  auto created = post_api(ana, "/api/generation-jobs/audio", job_body(url, path).dump());
  ASSERT_EQ(created->status, 201) << created->body;
  auto c = json::parse(created->body);
  EXPECT_EQ(c["existing"], false);
  const std::string id = c["job"]["id"];
  EXPECT_EQ(c["job"]["status"], "queued");
  EXPECT_EQ(c["job"]["kind"], "audio");

  // One active job per user: a second request gets the running one.
  const std::string path2 = upload(ana, test_mp3());
  // The second request names a different upload, yet the answer is the first job with status 200
  // instead of 201.
  auto again = post_api(ana, "/api/generation-jobs/audio", job_body(sign(ana, path2), path2).dump());
  ASSERT_EQ(again->status, 200);
  EXPECT_EQ(json::parse(again->body)["existing"], true);
  EXPECT_EQ(json::parse(again->body)["job"]["id"], id);
  EXPECT_EQ(json::parse(get_api(ana, "/api/generation-jobs/active")->body)["job"]["id"], id);

  // Processes one job in this thread, so the result can be read right after without waiting. The
  // return value tells whether there was a job to take, even if that job then fails.
  ASSERT_TRUE(app_->run_worker_once());
  const json job = get_job(ana, id);
  EXPECT_EQ(job["status"], "completed");
  // No drafting command or endpoint is configured, so the built-in draft is used and named.
  EXPECT_EQ(job["modelUsed"], quorella_local::kBasicDraftModel);
  const std::string md = job["resultMarkdown"];
  // The heading comes from the audio name "Comité.mp3" without its extension.
  EXPECT_EQ(md.rfind("# Acta: Comité\n", 0), 0u) << md;
  EXPECT_NE(md.find("## Acuerdos\n\n- Acordamos reducir los viajes."), std::string::npos) << md;
  EXPECT_NE(md.find("## Tareas\n\n- Ana se encarga de enviar el informe el viernes."), std::string::npos) << md;
  EXPECT_NE(md.find("## Transcripción completa"), std::string::npos);
  // A finished job no longer counts as active, which frees the user to start another.
  EXPECT_TRUE(json::parse(get_api(ana, "/api/generation-jobs/active")->body)["job"].is_null());

  // The job id links the minutes to their job, and it is what makes a second save find the first
  // one.
  const json acta{{"groupId", nullptr}, {"title", "Acta: Comité"}, {"content", md},
                  {"modelUsed", job["modelUsed"]}, {"generationJobId", id}};
  auto saved = post_api(ana, "/api/actas", acta.dump());
  ASSERT_EQ(saved->status, 201) << saved->body;
  const std::string acta_id = json::parse(saved->body)["id"];
  // Saving the same job again returns the same minutes: no duplicate.
  auto twice = post_api(ana, "/api/actas", acta.dump());
  ASSERT_EQ(twice->status, 200);
  EXPECT_EQ(json::parse(twice->body)["id"], acta_id);
  // The manual clock stands still unless moved. Without this step both minutes would carry the
  // same creation time and the expected order would have nothing to rest on.
  clock_.advance_ms(1000);
  auto other = post_api(ana, "/api/actas", json{{"title", "Segunda"}, {"content", "# Segunda\n\nTexto"}}.dump());
  ASSERT_EQ(other->status, 201);

  auto list = get_api(ana, "/api/actas?limit=50");
  ASSERT_EQ(list->status, 200);
  auto l = json::parse(list->body);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["title"], "Segunda");
  EXPECT_EQ(l[1]["id"], acta_id);
  // The minutes linked to an audio job report that origin, although the request did not state it.
  EXPECT_EQ(l[1]["source"], "web_audio");
  EXPECT_EQ(l[1]["modelUsed"], quorella_local::kBasicDraftModel);
  EXPECT_TRUE(l[1]["createdAt"].is_string());
  EXPECT_EQ(json::parse(get_api(ana, "/api/actas?limit=1")->body).size(), 1u);

  EXPECT_EQ(json::parse(get_api(ana, "/api/me")->body)["plan"], "free");
  // The plan is changed in the database while the token stays the same, so the second answer shows
  // that the plan is not taken from the token.
  quorella_local::set_user_field(app_->ctx().db, ana.id, "plan", std::string("pro"), 0);
  EXPECT_EQ(json::parse(get_api(ana, "/api/me")->body)["plan"], "pro");
}

TEST_F(Road, WithoutTranscriptionTheMinutesListSpeakingStretches) {
  const Account ana = account("ana");
  const std::string id = start_job(ana)["id"];
  // With no transcription program set, the job still completes; the minutes then describe where
  // sound was found.
  ASSERT_TRUE(app_->run_worker_once());
  const json job = get_job(ana, id);
  ASSERT_EQ(job["status"], "completed");
  EXPECT_EQ(job["modelUsed"], quorella_local::kNoTranscriptModel);
  const std::string md = job["resultMarkdown"];
  EXPECT_NE(md.find("No hay un motor de transcripción configurado"), std::string::npos) << md;
  EXPECT_NE(md.find("Se detectaron 2 tramos con voz"), std::string::npos) << md;
  EXPECT_NE(md.find("| 1 | 00:01 | 00:03 |"), std::string::npos) << md;
  // The second tone starts after 1 + 2 + 1 = 4 s and ends at 5.5 s, which the table shows as
  // 00:06.
  EXPECT_NE(md.find("| 2 | 00:04 | 00:06 |"), std::string::npos) << md;
}

TEST_F(Road, FailedDraftingKeepsTheTranscript) {
  TempDir tools;
  start([&](quorella_local::Config& cfg) {
    with_transcriber(*this, tools, cfg);
    // This program exits with an error and prints nothing, so transcription succeeds and the
    // drafting step alone fails.
    cfg.draft_cmd = {"/bin/false"};
  });
  const Account ana = account("ana");
  const std::string id = start_job(ana)["id"];
  // True here means a job was taken, not that it succeeded; the failure shows in the job's status.
  ASSERT_TRUE(app_->run_worker_once());
  const json job = get_job(ana, id);
  EXPECT_EQ(job["status"], "failed");
  EXPECT_NE(job["errorMessage"].get<std::string>().find("Guardamos la transcripción"), std::string::npos);
  // A failed job still carries a result, so the user doesn't lose the transcript.
  EXPECT_NE(job["resultMarkdown"].get<std::string>().find("Acordamos reducir los viajes."), std::string::npos);
}

TEST_F(Road, DraftingByCommandAndByChatEndpointNamesTheRealModel) {
  TempDir tools;
  // A chat endpoint on loopback answering like an OpenAI-compatible server.
  httplib::Server chat;
  // Written by the chat server's thread and read here after the job has finished, when the request
  // is over.
  std::string seen;
  chat.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req.body;
    res.set_content(R"({"model":"llama-local-8b","choices":[{"message":{"role":"assistant","content":"# Acta del comité\n\nTodo en orden."}}]})",
                    "application/json");
  });
  // Binding comes before the thread starts, because the configuration below needs the port number
  // and the listening socket already exists when the worker connects.
  const int port = chat.bind_to_any_port("127.0.0.1");
  std::thread t([&] { chat.listen_after_bind(); });
  start([&](quorella_local::Config& cfg) {
    with_transcriber(*this, tools, cfg);
    cfg.draft_url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  });
  const Account ana = account("ana");
  std::string id = start_job(ana)["id"];
  ASSERT_TRUE(app_->run_worker_once());
  json job = get_job(ana, id);
  EXPECT_EQ(job["status"], "completed");
  // The name comes from the endpoint's reply; the configuration above sets no model.
  EXPECT_EQ(job["modelUsed"], "llama-local-8b");
  // The stored draft gains a final newline that the reply did not have.
  EXPECT_EQ(job["resultMarkdown"], "# Acta del comité\n\nTodo en orden.\n");
  EXPECT_NE(seen.find("Acordamos reducir los viajes."), std::string::npos);
  chat.stop();
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // ends the program.
  t.join();

  // The script reads its input to the end before answering, so the side that writes to it does not
  // meet a closed pipe.
  const auto drafter = write_script(tools.path, "draft.sh", "cat > /dev/null\necho '# Acta por programa'");
  // Replaces the earlier tweak, so the endpoint's address is unset again and the command does the
  // drafting.
  start([&](quorella_local::Config& cfg) {
    with_transcriber(*this, tools, cfg);
    cfg.draft_cmd = {drafter.string()};
    // The script prints only text, so the model name has to come from the configuration.
    cfg.draft_model = "mi-modelo";
  });
  // Ana's token from before the restart still works, because the new server runs on the same data
  // directory. Her first job is complete, so a new one is allowed.
  id = start_job(ana)["id"];
  ASSERT_TRUE(app_->run_worker_once());
  job = get_job(ana, id);
  EXPECT_EQ(job["modelUsed"], "mi-modelo");
  EXPECT_EQ(job["resultMarkdown"], "# Acta por programa\n");
}

TEST_F(Road, CancelEndsAnActiveJobOnly) {
  const Account ana = account("ana");
  const std::string id = start_job(ana)["id"];
  // The worker is off, so the job is still queued when it is cancelled.
  auto res = web().Post("/api/generation-jobs/" + id + "/cancel",
                        httplib::Headers{{"Authorization", "Bearer " + ana.token}}, "", "");
  ASSERT_EQ(res->status, 200) << res->body;
  const json job = get_job(ana, id);
  EXPECT_EQ(job["status"], "cancelled");
  EXPECT_EQ(job["errorMessage"], "Generación cancelada.");
  // Nothing is left to take: a cancelled job must not be picked up later.
  EXPECT_FALSE(app_->run_worker_once());
  auto again = web().Post("/api/generation-jobs/" + id + "/cancel",
                          httplib::Headers{{"Authorization", "Bearer " + ana.token}}, "", "");
  // Cancelling twice is a conflict, so the first outcome and its message stay in place.
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(json::parse(again->body)["error"], "Esa generación ya terminó.");
  // A new job may start now.
  EXPECT_EQ(start_job(ana)["status"], "queued");
}

TEST_F(Road, EveryResourceIsVisibleOnlyToItsOwner) {
  const Account ana = account("ana");
  const Account bob = account("bob");
  const json job = start_job(ana);
  const std::string id = job["id"];
  const std::string path = job["audioPath"];
  // Minutes can be attached to a job that is still queued, so no worker run is needed here.
  auto acta = post_api(ana, "/api/actas", json{{"title", "Privada"}, {"content", "# Privada"}, {"generationJobId", id}}.dump());
  const std::string acta_id = json::parse(acta->body)["id"];

  // The answer is 404, the same as for an id that does not exist, so it does not reveal that the
  // job is there.
  EXPECT_EQ(get_api(bob, "/api/generation-jobs/" + id)->status, 404);
  EXPECT_EQ(json::parse(get_api(bob, "/api/generation-jobs/" + id)->body)["error"], "No encontramos esa generación.");
  EXPECT_EQ(post_api(bob, "/api/generation-jobs/" + id + "/cancel", "")->status, 404);
  EXPECT_TRUE(json::parse(get_api(bob, "/api/generation-jobs/active")->body)["job"].is_null());
  EXPECT_EQ(get_api(bob, "/api/actas/" + acta_id)->status, 404);
  EXPECT_EQ(json::parse(get_api(bob, "/api/actas")->body).size(), 0u);
  // Bob cannot make a job from Ana's audio, even holding her signed link.
  const std::string url = sign(ana, path);
  // Her link is valid, but the path lies in her folder and not in his, and that decides.
  auto steal = post_api(bob, "/api/generation-jobs/audio", job_body(url, path).dump());
  EXPECT_EQ(steal->status, 404);
  // Nor attach minutes to her job.
  EXPECT_EQ(post_api(bob, "/api/actas", json{{"content", "x"}, {"generationJobId", id}}.dump())->status, 404);
  // Bob's cancel request above must have left the job as it was.
  EXPECT_EQ(get_job(ana, id)["status"], "queued");
}

TEST_F(Road, AudioLinksMustBeLiveSignedLinksOfThisServerForThatObject) {
  const Account ana = account("ana");
  const std::string path = upload(ana, test_mp3());
  const std::string other = upload(ana, test_mp3());
  const std::string url = sign(ana, path, 60);
  struct Case { std::string url, path; int status; const char* error; };
  // Keeps the "?token=" part as well, so the first case can join a genuine token to another host
  // and differ in nothing else.
  const std::string token = url.substr(url.find("?token="));
  // The first three cases name one of Ana's own uploads and fail on the link: wrong host, a link
  // signed for another object, a made-up token. In the last two the link doesn't match the path
  // either, yet the answer is 404, so the path is judged before the link. The "../" case starts
  // with her own folder, so a plain prefix check would not be enough.
  for (const auto& c : {Case{"https://evil.example/storage/v1/object/sign/audio-uploads/" + path + token, path, 400, "El enlace del audio no es válido."},
                        Case{url, other, 400, "El enlace del audio no es válido."},
                        Case{url.substr(0, url.find("?token=")) + "?token=abc.def.ghi", path, 400, "El enlace del audio no es válido."},
                        Case{url, "audio-temp/" + ana.id + "/../x.mp3", 404, "No encontramos el audio subido."},
                        Case{url, "/etc/passwd", 404, "No encontramos el audio subido."}}) {
    auto res = post_api(ana, "/api/generation-jobs/audio", job_body(c.url, c.path).dump());
    EXPECT_EQ(res->status, c.status) << c.url << " " << c.path;
    EXPECT_EQ(json::parse(res->body)["error"], c.error) << c.url;
  }
  // The link was signed for 60 s, so 61 s puts it just past its end. An expired link gets its own
  // message, because uploading again helps there.
  clock_.advance_ms(61'000);
  auto expired = post_api(ana, "/api/generation-jobs/audio", job_body(url, path).dump());
  EXPECT_EQ(expired->status, 400);
  EXPECT_EQ(json::parse(expired->body)["error"], "El enlace del audio expiró. Vuelve a subir la grabación.");
  // The storage endpoint refuses the same link by itself. The origin is cut off because the client
  // already has the host.
  auto fetch = backend().Get(url.substr(url.find("/storage/v1")));
  EXPECT_EQ(fetch->status, 400);
  EXPECT_EQ(json::parse(fetch->body)["message"], "jwt expired");
}

TEST_F(Road, MalformedBodiesAndWrongTypesGetAClear400) {
  const Account ana = account("ana");
  struct Case { const char* path; std::string body; const char* error; };
  // Each case expects one message, so the order of checks matters: syntax first, then the object
  // itself, then its fields. The \xff byte is not valid UTF-8 and counts as broken JSON. In the
  // whitespace case, \n is a JSON escape, so the content is blank but not empty, and it is refused
  // all the same.
  for (const auto& c : {Case{"/api/generation-jobs/audio", "{", "El cuerpo de la solicitud no es JSON válido."},
                        Case{"/api/generation-jobs/audio", "[1,2]", "El cuerpo de la solicitud debe ser un objeto JSON."},
                        Case{"/api/generation-jobs/audio", R"({"audioUrl":5,"audioPath":"x"})", "El campo audioUrl debe ser un texto."},
                        Case{"/api/generation-jobs/audio", R"({"audioUrl":"x"})", "Falta el campo audioPath."},
                        Case{"/api/generation-jobs/audio", std::string("{\"audioUrl\":\"a\xff\"}"), "El cuerpo de la solicitud no es JSON válido."},
                        Case{"/api/actas", R"({"title":"t"})", "Falta el campo content."},
                        Case{"/api/actas", R"({"content":123})", "El campo content debe ser un texto."},
                        Case{"/api/actas", R"({"content":"  \n "})", "El campo content no puede estar vacío."},
                        Case{"/api/actas", R"({"content":"x","modelUsed":{}})", "El campo modelUsed debe ser un texto."},
                        Case{"/api/actas", R"({"content":"x","title":[]})", "El campo title debe ser un texto."},
                        Case{"/api/actas", "", "El cuerpo de la solicitud no es JSON válido."}}) {
    auto res = post_api(ana, c.path, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << c.body;
    EXPECT_EQ(json::parse(res->body)["error"], c.error) << c.body;
  }
  // The values 0 and 101 lie just outside the accepted range of 1 to 100. The last one exceeds 64
  // bits and must be refused, not wrapped or cut. An empty value is an error too, although leaving
  // the parameter out is allowed.
  for (const char* q : {"abc", "0", "101", "-1", "", "99999999999999999999"}) {
    auto res = get_api(ana, std::string("/api/actas?limit=") + q);
    EXPECT_EQ(res->status, 400) << q;
  }
  auto no_token = web().Get("/api/me");
  EXPECT_EQ(no_token->status, 401);
  EXPECT_EQ(json::parse(no_token->body)["error"], "No autenticado");
  auto bad = web().Get("/api/actas", httplib::Headers{{"Authorization", "Bearer nonsense"}});
  EXPECT_EQ(bad->status, 401);
}

TEST_F(Road, QueuedAndInterruptedJobsResumeAfterARestart) {
  const Account ana = account("ana");
  // Two users are needed because each may have one active job.
  const std::string queued = start_job(ana)["id"];
  const Account bob = account("bob");
  const std::string interrupted = start_job(bob)["id"];
  // Bob's job was being worked on when the server went down.
  app_->ctx().db.exec("UPDATE jobs SET status = 'processing', phase = 'redaccion' WHERE id = ?", {interrupted});
  // The status is written before the shutdown, so the next server finds a job marked as in
  // progress with nobody working on it.
  stop();
  // Turns the background worker on; the test never runs a job itself, so completion shows that the
  // server resumed both.
  start([](quorella_local::Config& cfg) { cfg.run_worker = true; });
  for (const auto& [who, id] : {std::pair{ana, queued}, std::pair{bob, interrupted}}) {
    std::string status;
    // Polls for up to 600 × 50 ms = 30 s of real time, since the worker runs in its own thread and
    // the manual clock doesn't move. A failed status ends the wait early, and the check below then
    // reports it.
    for (int i = 0; i < 600 && status != "completed" && status != "failed"; ++i) {
      status = get_job(who, id)["status"];
      if (status != "completed") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, "completed") << id;
  }
}

TEST_F(Road, AJobWhoseAudioVanishedFailsClearly) {
  const Account ana = account("ana");
  const json job = start_job(ana);
  // The job was accepted while the audio existed, so its absence can only come to light when the
  // worker takes the job.
  auto res = backend().Delete("/storage/v1/object/audio-uploads", bearer(ana),
                              json{{"prefixes", {job["audioPath"]}}}.dump(), "application/json");
  ASSERT_EQ(res->status, 200);
  ASSERT_TRUE(app_->run_worker_once());
  const json done = get_job(ana, job["id"]);
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["errorMessage"], "No encontramos el audio subido. Vuelve a intentarlo.");
}

TEST_F(Road, OnlyMp3AudioIsAccepted) {
  const Account ana = account("ana");
  // upload() labels the bytes as audio/mpeg, so storage takes them although they are plain text.
  const std::string path = upload(ana, "not audio");
  json body = job_body(sign(ana, path), path);
  body["audioType"] = "audio/webm";
  auto res = post_api(ana, "/api/generation-jobs/audio", body.dump());
  // The declared type is refused when the job is requested, before one is created, so the next
  // request can start its own job.
  EXPECT_EQ(res->status, 415);
  EXPECT_EQ(json::parse(res->body)["error"], "Por ahora solo podemos procesar audio MP3.");
  // Bytes that are not MP3 fail the job with a clear text.
  const std::string id = json::parse(post_api(ana, "/api/generation-jobs/audio", job_body(sign(ana, path), path).dump())->body)["job"]["id"];
  // Here the declared type is right and the content is not, so the job is created and fails when
  // the worker reads the audio.
  ASSERT_TRUE(app_->run_worker_once());
  const json job = get_job(ana, id);
  EXPECT_EQ(job["status"], "failed");
  // Compares just the beginning, because the text after the colon gives the reader's own detail.
  EXPECT_EQ(job["errorMessage"].get<std::string>().rfind("No pudimos leer el audio: ", 0), 0u);
}

}  // namespace road
