/*
 * Runs all SQL over a single SQLite connection and brings the database file to the current schema
 * when it is opened. Statements go through exec or exec_script, which both hold mu_ while they run
 * and turn SQLite errors into DbError. A Tx holds the same mutex from BEGIN to its end, so other
 * threads can't slip statements into an open transaction. Because it calls exec_script while
 * holding it, mu_ must allow the same thread to lock it again.
 */
#include "core/db.hpp"

namespace quorella_local {

// The text is fetched before its size because fetching may convert the value, and the size must be
// that of the converted text. NULL becomes empty text here; opt_text keeps the two apart.
std::string Row::text(int i) const {
  const auto* p = sqlite3_column_text(s_, i);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<size_t>(sqlite3_column_bytes(s_, i)))
           : std::string();
}

std::optional<std::string> Row::opt_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return text(i);
}

std::optional<int64_t> Row::opt_i64(int i) const {
  if (is_null(i)) return std::nullopt;
  return i64(i);
}

std::unique_ptr<Db> Db::open(const std::string& path) { return open(path, schema_migrations()); }

std::unique_ptr<Db> Db::open(const std::string& path, const std::vector<Migration>& steps) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(path.c_str(), &h,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, so it has to be closed. The
    // message is copied first because it belongs to that handle.
    std::string msg = h ? sqlite3_errmsg(h) : "out of memory";
    sqlite3_close(h);
    throw DbError("cannot open database " + path + ": " + msg);
  }
  // Set before the first statement, so that a file locked by another process is waited for up to
  // five seconds instead of failing at once.
  sqlite3_busy_timeout(h, 5000);
  // From here the Db owns the handle, and an exception from the settings or the migration closes
  // it. Foreign keys are off by default and set per connection; without them the ON DELETE CASCADE
  // clauses would do nothing.
  std::unique_ptr<Db> db(new Db(h));
  db->exec_script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  db->migrate(path, steps);
  return db;
}

Db::~Db() { sqlite3_close_v2(h_); }

// Takes several statements in one text but no parameters and returns no rows. Outside a
// transaction, statements before a failing one stay in effect.
void Db::exec_script(const std::string& sql) {
  std::lock_guard lock(mu_);
  char* err = nullptr;
  if (sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw DbError("database error: " + msg);
  }
}

// Runs one statement with args bound to its placeholders in order. The callback runs with mu_
// held, and its Row is good only during that call, since the next step overwrites the values. The
// result counts changed rows; after a SELECT it is left over from an earlier write.
int64_t Db::exec(std::string_view sql, const std::vector<DbValue>& args,
                 const std::function<void(const Row&)>& each) {
  std::lock_guard lock(mu_);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
    throw DbError(std::string("database error: ") + sqlite3_errmsg(h_));
  // Finalizes the statement on every way out, including an exception thrown by the callback.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1, so args[0] goes to parameter 1.
    const int idx = static_cast<int>(i + 1);
    if (const auto* s = std::get_if<std::string>(&args[i]))
      sqlite3_bind_text(st, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else if (const auto* n = std::get_if<int64_t>(&args[i]))
      sqlite3_bind_int64(st, idx, *n);
    else
      sqlite3_bind_null(st, idx);
  }
  for (;;) {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      if (each) each(Row(st));
      continue;
    }
    if (rc == SQLITE_DONE) break;
    // A fixed text, so callers can tell a broken rule, such as a duplicate address, from other
    // failures.
    if (rc == SQLITE_CONSTRAINT) throw DbError("constraint");
    throw DbError(std::string("database error: ") + sqlite3_errmsg(h_));
  }
  return sqlite3_changes(h_);
}

// IMMEDIATE takes the write lock at the start, so what the transaction reads can't be changed by
// another writer before it writes. If BEGIN fails, the constructor throws and lock_ is released.
Db::Tx::Tx(Db& db) : db_(db), lock_(db.mu_) { db_.exec_script("BEGIN IMMEDIATE"); }

// Rolls back unless commit() succeeded, which covers early returns and exceptions. Errors are
// swallowed because a destructor must not throw.
Db::Tx::~Tx() {
  if (!done_) {
    try {
      db_.exec_script("ROLLBACK");
    } catch (...) {
    }
  }
}

void Db::Tx::commit() {
  db_.exec_script("COMMIT");
  // Set only after COMMIT worked, so a failed commit still ends in a rollback.
  done_ = true;
}

// Reads the number SQLite keeps in the file header; a new file has 0.
int Db::schema_version() {
  int version = 0;
  exec("PRAGMA user_version", {}, [&](const Row& r) { version = static_cast<int>(r.i64(0)); });
  return version;
}

void Db::migrate(const std::string& path, const std::vector<Migration>& steps) {
  // The numbering makes the count of steps equal to the newest version, which known relies on.
  for (size_t i = 0; i < steps.size(); ++i)
    if (steps[i].version != static_cast<int>(i) + 1)
      throw std::logic_error("schema steps must be numbered 1, 2, 3, ... in order");
  const int known = static_cast<int>(steps.size());
  auto refuse_newer = [&](int version) {
    if (version > known)
      throw DbError("the database " + path + " has schema version " + std::to_string(version) +
                    ", newer than this quorella-local knows (" + std::to_string(known) +
                    "); it was left untouched. Run a newer quorella-local, or use another "
                    "--data-dir.");
  };
  // A first look without the write lock, so opening a current database doesn't wait for writers.
  // With one step known, version 1 returns here, 0 goes on and 2 is refused.
  const int found = schema_version();
  refuse_newer(found);
  if (found == known) return;
  for (const Migration& step : steps) {
    // BEGIN IMMEDIATE: another process opening the same file at once waits here, then finds the
    // step done.
    Tx tx(*this);
    // Read again under the lock, as another process may have migrated the file since the first
    // look. Skipping a step ends its empty transaction with a rollback.
    const int version = schema_version();
    refuse_newer(version);
    if (version >= step.version) continue;
    try {
      exec_script(step.sql);
      exec_script("PRAGMA user_version = " + std::to_string(step.version));
      tx.commit();
    } catch (const DbError& e) {
      throw DbError("cannot bring the database " + path + " to schema version " +
                    std::to_string(step.version) + " (" + step.what + "): " + e.what());
    }
  }
}

namespace {
// Version 1 is the schema as it stood before databases carried a version; databases made then
// (user_version 0) already have every table and pass through it unchanged.
constexpr const char* kSchemaV1 = R"SQL(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT,
  provider TEXT NOT NULL DEFAULT 'email',
  identity_id TEXT NOT NULL,
  user_metadata TEXT NOT NULL DEFAULT '{}',
  plan TEXT NOT NULL DEFAULT 'free',
  email_confirmed_at INTEGER,
  confirmation_sent_at INTEGER,
  recovery_sent_at INTEGER,
  last_sign_in_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  amr TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS email_tokens (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  redirect_to TEXT NOT NULL,
  code_challenge TEXT,
  code_challenge_method TEXT,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS flow_states (
  auth_code TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  code_challenge TEXT NOT NULL,
  code_challenge_method TEXT NOT NULL,
  auth_method TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS objects (
  bucket TEXT NOT NULL,
  name TEXT NOT NULL,
  id TEXT NOT NULL,
  owner TEXT,
  content_type TEXT NOT NULL,
  size INTEGER NOT NULL,
  cache_control TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (bucket, name)
);
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  phase TEXT,
  audio_path TEXT NOT NULL,
  audio_name TEXT NOT NULL,
  audio_type TEXT NOT NULL,
  result_markdown TEXT,
  error_message TEXT,
  model_used TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS jobs_user ON jobs(user_id, status);
CREATE TABLE IF NOT EXISTS actas (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  source TEXT NOT NULL,
  model_used TEXT,
  generation_job_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS actas_job ON actas(user_id, generation_job_id);
CREATE INDEX IF NOT EXISTS actas_user ON actas(user_id, created_at);
CREATE TABLE IF NOT EXISTS web_sessions (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  csrf TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
)SQL";
}  // namespace

// Add a change as a new step at the end, the next one being 2. Editing a step has no effect on
// databases that already carry its number, since migrate skips it there.
const std::vector<Migration>& schema_migrations() {
  static const std::vector<Migration> steps = {
      {1, "accounts, sessions, e-mail links, sign-in flows, objects, jobs, minutes, web sessions",
       kSchemaV1},
  };
  return steps;
}

}  // namespace quorella_local
