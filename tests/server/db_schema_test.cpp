// The database's schema version and its ordered steps: a database written before versions is
// brought up to date with its data and serves as before; steps run in order, once each, and a
// failing step changes nothing; a database of a newer version is refused and left untouched.
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include "core/db.hpp"
#include "road_fixture.hpp"

namespace road {

namespace {
namespace ql = quorella_local;

// Runs SQL on a database file directly, without this server's code.
void raw_sql(const fs::path& file, const std::string& sql) {
  // Going around ql::Db matters: Db::open would run the migration steps or refuse the version, and
  // these tests need to prepare exactly those states.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  // SQLite allocates the message, so it must be released with sqlite3_free, which does nothing
  // when no error left it null.
  sqlite3_free(err);
  sqlite3_close(h);
}

// Starts at -1 so that a query that delivers no row cannot be mistaken for a count of 0.
int64_t count(ql::Db& db, const std::string& sql) {
  int64_t n = -1;
  db.exec(sql, {}, [&](const ql::Row& r) { n = r.i64(0); });
  return n;
}

// An unreadable file gives an empty string, which SQLite runs without an error, so the mistake
// would first show in the row counts.
std::string unversioned_fixture() {
  std::ifstream in(std::string(QL_TEST_FIXTURES) + "/unversioned.sql");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The number of steps equals the latest version because versions count up from 1 without gaps;
// Db::open throws logic_error on a list such as 1, 3.
const int kLatest = static_cast<int>(ql::schema_migrations().size());
}  // namespace

TEST_F(Road, ADatabaseFromBeforeVersionsIsBroughtUpToDateAndServesAsBefore) {
  // The fixture's server has to let go of its database before the file is replaced.
  stop();
  const fs::path file = dir_.path / "data" / "quorella-local.sqlite3";
  // The -wal and -shm files belong to the old database; left behind, they could be applied to the
  // new file of the same name.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  raw_sql(file, unversioned_fixture());
  {
    // Opening is what migrates. The block closes this handle before the server opens the same
    // file.
    auto db = ql::Db::open(file.string());
    EXPECT_EQ(db->schema_version(), kLatest);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM users"), 2);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM sessions"), 1);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM objects"), 1);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM jobs"), 1);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM actas"), 1);
  }
  start();
  EXPECT_EQ(app_->ctx().db.schema_version(), kLatest);
  // Ada signs in with her old password and finds her plan, her job and her minutes.
  auto res = backend().Post("/auth/v1/token?grant_type=password",
                            httplib::Headers{{"apikey", app_->ctx().cfg.anon_key}},
                            json{{"email", "ada@example.test"}, {"password", "secret123"}}.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json s = json::parse(res->body);
  const Account ada{s["user"]["id"], "ada@example.test", s["access_token"]};
  EXPECT_EQ(json::parse(get_api(ada, "/api/me")->body)["plan"], "pro");
  const json actas = json::parse(get_api(ada, "/api/actas")->body);
  ASSERT_EQ(actas.size(), 1u);
  EXPECT_EQ(actas[0]["title"], "Comité de obras");
  const json job = json::parse(get_api(ada, "/api/generation-jobs/active")->body)["job"];
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(job["audioName"], "Reunión de comité.mp3");
  // Bea's unconfirmed account is still unconfirmed.
  auto bea = backend().Post("/auth/v1/token?grant_type=password",
                            httplib::Headers{{"apikey", app_->ctx().cfg.anon_key}},
                            json{{"email", "bea@example.test"}, {"password", "secret456"}}.dump(), "application/json");
  // The password is the right one, so the answer depends on the confirmation state alone; a wrong
  // password gives invalid_credentials.
  EXPECT_EQ(json::parse(bea->body)["code"], "email_not_confirmed");
}

TEST(DatabaseSchema, StepsRunInOrderOnceEachAndAFailingStepChangesNothing) {
  TempDir dir;
  const std::string file = (dir.path / "steps.sqlite3").string();
  const std::vector<ql::Migration> two = {
      {1, "table", "CREATE TABLE log (step INTEGER NOT NULL)"},
      {2, "first row", "INSERT INTO log VALUES (2)"},
  };
  std::vector<ql::Migration> three = two;
  // The first statement succeeds and the second fails on a missing table, so only a rollback of
  // the whole step can remove the row with 3.
  three.push_back({3, "broken", "INSERT INTO log VALUES (3); INSERT INTO nowhere VALUES (1)"});
  std::vector<ql::Migration> four = two;
  // This is a different step 3 from the broken one. It can run only if the failure left the
  // version at 2.
  four.push_back({3, "second row", "INSERT INTO log VALUES (3)"});
  four.push_back({4, "column", "ALTER TABLE log ADD COLUMN note TEXT DEFAULT 'x'"});

  EXPECT_EQ(ql::Db::open(file, two)->schema_version(), 2);
  auto again = ql::Db::open(file, two);
  EXPECT_EQ(count(*again, "SELECT count(*) FROM log"), 1);  // step 2 did not run twice
  // Closes the handle, so the next open starts from the file alone.
  again.reset();

  try {
    ql::Db::open(file, three);
    // Reached only when open did not throw.
    ADD_FAILURE() << "a failing step must refuse the database";
  } catch (const ql::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("schema version 3 (broken)"), std::string::npos) << e.what();
  }
  auto after = ql::Db::open(file, two);
  EXPECT_EQ(after->schema_version(), 2);
  EXPECT_EQ(count(*after, "SELECT count(*) FROM log"), 1);  // the failed step's first row is gone
  after.reset();

  auto up = ql::Db::open(file, four);
  EXPECT_EQ(up->schema_version(), 4);
  // The rows are 2 and 3. ADD COLUMN gives existing rows the default, so both read 'x', and a
  // leftover from the broken step would make the count 3.
  EXPECT_EQ(count(*up, "SELECT count(*) FROM log WHERE note = 'x'"), 2);

  // A gap is an error in the list itself, hence logic_error and not the DbError of a database that
  // cannot be used.
  const std::vector<ql::Migration> gap = {{1, "a", "SELECT 1"}, {3, "c", "SELECT 1"}};
  EXPECT_THROW(ql::Db::open((dir.path / "gap.sqlite3").string(), gap), std::logic_error);
}

TEST(DatabaseSchema, ANewerDatabaseIsRefusedClearlyAndLeftUntouched) {
  TempDir dir;
  const fs::path file = dir.path / "quorella-local.sqlite3";
  {
    auto db = ql::Db::open(file.string());
    // One row serves as the witness that the refused open leaves the data alone.
    db->exec("INSERT INTO objects (bucket, name, id, content_type, size, created_at, updated_at) "
             "VALUES ('audio-uploads', 'a/b.mp3', 'i', 'audio/mpeg', 1, 1, 1)");
  }
  const int newer = kLatest + 1;
  // Only the number changes while the tables stay as this server made them, so the refusal must
  // come from the version alone.
  raw_sql(file, "PRAGMA foreign_keys=OFF; PRAGMA user_version = " + std::to_string(newer));
  try {
    ql::Db::open(file.string());
    ADD_FAILURE() << "a newer database must be refused";
  } catch (const ql::DbError& e) {
    const std::string what = e.what();
    // The message has to name the file and both versions, so that a user can tell which database
    // is meant and why it was refused.
    EXPECT_NE(what.find(file.string()), std::string::npos) << what;
    EXPECT_NE(what.find("schema version " + std::to_string(newer) + ", newer than this quorella-local knows (" +
                        std::to_string(kLatest) + ")"),
              std::string::npos)
        << what;
  }
  // The server refuses to start on it the same way.
  ql::Config cfg;
  // The file above carries the name the server looks for in its data directory, so App opens that
  // same database.
  cfg.data_dir = dir.path;
  EXPECT_THROW({ ql::App app(cfg, nullptr); }, ql::DbError);
  // Read with plain SQLite because Db::open refuses this file. Each callback turns the text of the
  // first column into the int behind the void pointer, and returns 0 to let the query go on.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &h), SQLITE_OK);
  // A query that yields no row leaves -1, which fails both comparisons below.
  int version = -1, rows = -1;
  sqlite3_exec(h, "PRAGMA user_version", [](void* v, int, char** c, char**) { *static_cast<int*>(v) = atoi(c[0]); return 0; }, &version, nullptr);
  sqlite3_exec(h, "SELECT count(*) FROM objects", [](void* v, int, char** c, char**) { *static_cast<int*>(v) = atoi(c[0]); return 0; }, &rows, nullptr);
  sqlite3_close(h);
  EXPECT_EQ(version, newer);
  EXPECT_EQ(rows, 1);
}

}  // namespace road
