// Generation jobs: records, the one-active-job-per-user rule, and the worker's state changes.
// Status: "queued" → "processing" (phase "transcripcion", then "redaccion") → "completed" |
// "failed" | "cancelled". Every change after "queued" only applies while the job is active.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/context.hpp"

namespace quorella_local {

struct Job {
  std::string id;
  std::string user_id;
  std::string status;
  std::optional<std::string> phase;
  std::string audio_path;
  std::string audio_name;
  std::string audio_type;
  std::optional<std::string> result_markdown;
  std::optional<std::string> error_message;
  std::optional<std::string> model_used;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool active() const { return status == "queued" || status == "processing"; }
};

std::optional<Job> find_job(Db& db, const std::string& id);
std::optional<Job> active_job(Db& db, const std::string& user_id);

struct NewJob {
  std::string user_id, audio_path, audio_name, audio_type;
};
// Creates a queued job unless the user already has an active one; `existing` tells which.
Job create_or_find_active(Ctx& ctx, const NewJob& spec, bool& existing);

// Worker side. The oldest queued job, now "processing" in phase "transcripcion".
std::optional<Job> claim_next_job(Ctx& ctx);
// Moves an active job on; false when it is no longer active (cancelled meanwhile).
bool set_job_phase(Ctx& ctx, const std::string& id, const std::string& phase);
bool finish_job(Ctx& ctx, const std::string& id, const std::string& status,
                const std::optional<std::string>& markdown, const std::optional<std::string>& error,
                const std::optional<std::string>& model);
bool cancel_job(Ctx& ctx, const std::string& id);
bool job_is_active(Db& db, const std::string& id);
// At start: jobs an earlier run left "processing" go back to the queue. Returns how many.
int requeue_interrupted(Ctx& ctx);

nlohmann::ordered_json job_json(const Job& j);

}  // namespace quorella_local
