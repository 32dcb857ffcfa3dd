/*
 * Stores minutes in the actas table, reads them back and turns them into JSON for the web API. The
 * SELECTs share one column list, and read_acta maps a row to an Acta by position. Creation first
 * looks for minutes from the same job, inside one transaction. The full JSON is the summary plus
 * the content, so a member added to the summary appears in both.
 */
#include "api/actas.hpp"

#include "core/crypto.hpp"

namespace quorella_local {

namespace {
// read_acta reads these columns by index, so a change of order here needs the same change there.
constexpr const char* kCols =
    "id, user_id, title, content, source, model_used, generation_job_id, created_at, updated_at";

Acta read_acta(const Row& r) {
  return Acta{r.text(0),      r.text(1),      r.text(2), r.text(3), r.text(4),
              r.opt_text(5),  r.opt_text(6),  r.i64(7),  r.i64(8)};
}

// Matches on user and job together, so minutes another user saved under the same job id are not
// returned.
std::optional<Acta> by_job(Db& db, const std::string& user_id, const std::string& job_id) {
  std::optional<Acta> out;
  db.exec(std::string("SELECT ") + kCols + " FROM actas WHERE user_id = ? AND generation_job_id = ?",
          {user_id, job_id}, [&](const Row& r) { out = read_acta(r); });
  return out;
}
}  // namespace

Acta create_acta(Ctx& ctx, Acta a, bool& created) {
  Db::Tx tx(ctx.db);
  if (a.generation_job_id) {
    // Shares the transaction with the INSERT below; done apart, two saves of one job could both
    // find nothing and both insert.
    if (auto existing = by_job(ctx.db, a.user_id, *a.generation_job_id)) {
      created = false;
      return *existing;
    }
  }
  a.id = uuid_v4();
  a.created_at = a.updated_at = ctx.clock.now_ms();
  ctx.db.exec(
      "INSERT INTO actas (id, user_id, title, content, source, model_used, generation_job_id, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {a.id, a.user_id, a.title, a.content, a.source, opt(a.model_used), opt(a.generation_job_id),
       a.created_at, a.updated_at});
  tx.commit();
  created = true;
  return a;
}

std::optional<Acta> find_acta(Db& db, const std::string& id) {
  std::optional<Acta> out;
  db.exec(std::string("SELECT ") + kCols + " FROM actas WHERE id = ?", {id},
          [&](const Row& r) { out = read_acta(r); });
  return out;
}

std::vector<Acta> list_actas(Db& db, const std::string& user_id, int limit) {
  std::vector<Acta> out;
  // rowid settles ties between minutes created in the same millisecond, the later insert coming
  // first.
  db.exec(std::string("SELECT ") + kCols +
              " FROM actas WHERE user_id = ? ORDER BY created_at DESC, rowid DESC LIMIT ?",
          {user_id, static_cast<int64_t>(limit)}, [&](const Row& r) { out.push_back(read_acta(r)); });
  return out;
}

// Does not test who owns the record and does not report an unknown id, so a caller has to check
// both beforehand.
void update_acta(Ctx& ctx, const std::string& id, const std::string& title, const std::string& content) {
  ctx.db.exec("UPDATE actas SET title = ?, content = ?, updated_at = ? WHERE id = ?",
              {title, content, ctx.clock.now_ms(), id});
}

nlohmann::ordered_json acta_summary_json(const Acta& a) {
  using OJ = nlohmann::ordered_json;
  return OJ{{"id", a.id},
            {"title", a.title},
            {"source", a.source},
            {"modelUsed", a.model_used ? OJ(*a.model_used) : OJ(nullptr)},
            {"createdAt", iso_time(a.created_at)},
            {"updatedAt", iso_time(a.updated_at)},
            {"generationJobId", a.generation_job_id ? OJ(*a.generation_job_id) : OJ(nullptr)}};
}

nlohmann::ordered_json acta_json(const Acta& a) {
  auto j = acta_summary_json(a);
  j["content"] = a.content;
  return j;
}

}  // namespace quorella_local
