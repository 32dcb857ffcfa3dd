// Minutes ("actas"): records owned by one user, listed newest first.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.hpp"

namespace quorella_local {

struct Acta {
  std::string id;
  std::string user_id;
  std::string title;
  std::string content;
  std::string source = "web_audio";
  std::optional<std::string> model_used;
  std::optional<std::string> generation_job_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// Saves new minutes; when minutes were already saved from the same job, returns those instead
// (`created` false), so a repeated save never makes a duplicate.
Acta create_acta(Ctx& ctx, Acta a, bool& created);
std::optional<Acta> find_acta(Db& db, const std::string& id);
std::vector<Acta> list_actas(Db& db, const std::string& user_id, int limit);
void update_acta(Ctx& ctx, const std::string& id, const std::string& title, const std::string& content);

// The list element: id, title, source, modelUsed, createdAt (and updatedAt, generationJobId).
nlohmann::ordered_json acta_summary_json(const Acta& a);
// The whole record, with the Markdown content.
nlohmann::ordered_json acta_json(const Acta& a);

}  // namespace quorella_local
