/*
 * Keeps generation jobs in the jobs table and moves them through their states. Requests create,
 * find and cancel jobs, while the worker claims the oldest queued one, sets its phase and finishes
 * it. The two sides meet only in the database: the UPDATEs that set a phase or finish a job name
 * the states they may start from, and their row count tells the caller whether the change took
 * place. Lookups that return a Job go through one helper with a shared column list.
 */
#include "api/jobs.hpp"

#include "core/crypto.hpp"

namespace quorella_local {

namespace {
// The indexes in read_job follow this order, so a column added in the middle shifts the ones after
// it.
constexpr const char* kCols =
    "id, user_id, status, phase, audio_path, audio_name, audio_type, result_markdown, "
    "error_message, model_used, created_at, updated_at";

Job read_job(const Row& r) {
  Job j;
  j.id = r.text(0);
  j.user_id = r.text(1);
  j.status = r.text(2);
  j.phase = r.opt_text(3);
  j.audio_path = r.text(4);
  j.audio_name = r.text(5);
  j.audio_type = r.text(6);
  j.result_markdown = r.opt_text(7);
  j.error_message = r.opt_text(8);
  j.model_used = r.opt_text(9);
  j.created_at = r.i64(10);
  j.updated_at = r.i64(11);
  return j;
}

// `where` is pasted into the SQL, so it must be fixed text from this code, with outside values
// passed through `args`. It may also carry ORDER BY and LIMIT. The first row wins if several
// match.
std::optional<Job> one(Db& db, const std::string& where, const std::vector<DbValue>& args) {
  std::optional<Job> out;
  db.exec(std::string("SELECT ") + kCols + " FROM jobs WHERE " + where, args,
          [&](const Row& r) { if (!out) out = read_job(r); });
  return out;
}
}  // namespace

std::optional<Job> find_job(Db& db, const std::string& id) { return one(db, "id = ?", {id}); }

std::optional<Job> active_job(Db& db, const std::string& user_id) {
  return one(db, "user_id = ? AND status IN ('queued', 'processing') ORDER BY created_at LIMIT 1",
             {user_id});
}

Job create_or_find_active(Ctx& ctx, const NewJob& spec, bool& existing) {
  Db::Tx tx(ctx.db);
  // Looking and inserting in one transaction upholds the rule of one active job per user; apart,
  // two requests could both see no active job and both insert.
  if (auto running = active_job(ctx.db, spec.user_id)) {
    existing = true;
    return *running;
  }
  Job j;
  j.id = uuid_v4();
  j.user_id = spec.user_id;
  j.status = "queued";
  j.audio_path = spec.audio_path;
  j.audio_name = spec.audio_name;
  j.audio_type = spec.audio_type;
  j.created_at = j.updated_at = ctx.clock.now_ms();
  ctx.db.exec(
      "INSERT INTO jobs (id, user_id, status, audio_path, audio_name, audio_type, created_at, "
      "updated_at) VALUES (?, ?, 'queued', ?, ?, ?, ?, ?)",
      {j.id, j.user_id, j.audio_path, j.audio_name, j.audio_type, j.created_at, j.updated_at});
  tx.commit();
  existing = false;
  return j;
}

std::optional<Job> claim_next_job(Ctx& ctx) {
  Db::Tx tx(ctx.db);
  auto j = one(ctx.db, "status = 'queued' ORDER BY created_at LIMIT 1", {});
  if (!j) return std::nullopt;
  // No status test is needed here, because the row was selected as queued within this same
  // transaction.
  ctx.db.exec(
      "UPDATE jobs SET status = 'processing', phase = 'transcripcion', updated_at = ? WHERE id = ?",
      {ctx.clock.now_ms(), j->id});
  tx.commit();
  // j was read before the UPDATE, so its status and phase are set by hand to match the row.
  j->status = "processing";
  j->phase = "transcripcion";
  return j;
}

// A job that is still queued also gives false, since only "processing" matches.
bool set_job_phase(Ctx& ctx, const std::string& id, const std::string& phase) {
  return ctx.db.exec(
             "UPDATE jobs SET phase = ?, updated_at = ? WHERE id = ? AND status = 'processing'",
             {phase, ctx.clock.now_ms(), id}) > 0;
}

bool finish_job(Ctx& ctx, const std::string& id, const std::string& status,
                const std::optional<std::string>& markdown, const std::optional<std::string>& error,
                const std::optional<std::string>& model) {
  // The status test makes the first ending final. If a user cancels while the worker is writing
  // its result, the later of the two calls matches no row and returns false, leaving the stored
  // outcome alone.
  return ctx.db.exec(
             "UPDATE jobs SET status = ?, phase = NULL, result_markdown = ?, error_message = ?, "
             "model_used = ?, updated_at = ? WHERE id = ? AND status IN ('queued', 'processing')",
             {status, opt(markdown), opt(error), opt(model), ctx.clock.now_ms(), id}) > 0;
}

bool cancel_job(Ctx& ctx, const std::string& id) {
  return finish_job(ctx, id, "cancelled", std::nullopt, std::string("Generación cancelada."),
                    std::nullopt);
}

bool job_is_active(Db& db, const std::string& id) {
  bool active = false;
  db.exec("SELECT 1 FROM jobs WHERE id = ? AND status IN ('queued', 'processing')", {id},
          [&](const Row&) { active = true; });
  return active;
}

// Must run before a worker claims anything, or it would also requeue a job being worked on.
// created_at stays as it was, so requeued jobs keep their place ahead of younger ones in
// claim_next_job.
int requeue_interrupted(Ctx& ctx) {
  return static_cast<int>(ctx.db.exec(
      "UPDATE jobs SET status = 'queued', phase = NULL, updated_at = ? WHERE status = 'processing'",
      {ctx.clock.now_ms()}));
}

nlohmann::ordered_json job_json(const Job& j) {
  using OJ = nlohmann::ordered_json;
  // Unset values are sent as null rather than left out, so clients find the same members in every
  // state.
  auto opt_json = [](const std::optional<std::string>& v) { return v ? OJ(*v) : OJ(nullptr); };
  return OJ{{"id", j.id},
            {"status", j.status},
            {"phase", opt_json(j.phase)},
            {"kind", "audio"},
            {"outputMode", "acta"},
            {"audioName", j.audio_name},
            {"audioPath", j.audio_path},
            {"audioType", j.audio_type},
            {"resultMarkdown", opt_json(j.result_markdown)},
            {"errorMessage", opt_json(j.error_message)},
            {"modelUsed", opt_json(j.model_used)},
            {"createdAt", iso_time(j.created_at)},
            {"updatedAt", iso_time(j.updated_at)}};
}

}  // namespace quorella_local
