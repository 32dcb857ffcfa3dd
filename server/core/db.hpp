// SQLite access for quorella-local: one connection shared by every thread, guarded by a recursive
// lock (a transaction holds it for its whole length). All SQL uses bound parameters.
// Failures throw DbError; the HTTP layer turns an escaped one into a 500 answer.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorella_local {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using DbValue = std::variant<std::nullptr_t, int64_t, std::string>;

// Converts an optional text to a bound value (null when absent).
inline DbValue opt(const std::optional<std::string>& v) {
  return v ? DbValue{*v} : DbValue{nullptr};
}

// One step of the database schema. Steps run in order, each once, in a transaction of its own
// that also sets `PRAGMA user_version` to the step's number; the version of a database is the
// last step it has had. A step that has shipped is never edited: a schema change is a new step
// at the end. (Foreign keys stay on during a step; a step that rebuilds a referenced table must
// account for that.)
struct Migration {
  int version;       // 1, 2, 3, ... in order
  const char* what;  // one line for people
  const char* sql;   // statements without parameters
};

// The steps of this build, oldest first.
const std::vector<Migration>& schema_migrations();

class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  std::string text(int i) const;
  std::optional<std::string> opt_text(int i) const;
  int64_t i64(int i) const { return sqlite3_column_int64(s_, i); }
  std::optional<int64_t> opt_i64(int i) const;
  bool is_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }

 private:
  sqlite3_stmt* s_;
};

class Db {
 public:
  // Opens (creating if needed) the database file and brings its schema up to date with
  // schema_migrations(). A database of a newer version than this build knows is refused
  // (DbError) and left untouched.
  static std::unique_ptr<Db> open(const std::string& path);
  // The same with another list of steps (tests).
  static std::unique_ptr<Db> open(const std::string& path, const std::vector<Migration>& steps);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one statement with its parameters; calls `each` for every row. Returns rows changed.
  int64_t exec(std::string_view sql, const std::vector<DbValue>& args = {},
               const std::function<void(const Row&)>& each = {});
  // Runs several statements without parameters (schema).
  void exec_script(const std::string& sql);
  // PRAGMA user_version: the last schema step this database has had (0: none, or made before
  // the schema had versions).
  int schema_version();

  // Holds the lock and an open transaction; commits on commit(), rolls back otherwise.
  class Tx {
   public:
    explicit Tx(Db& db);
    ~Tx();
    void commit();
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

   private:
    Db& db_;
    std::unique_lock<std::recursive_mutex> lock_;
    bool done_ = false;
  };

 private:
  explicit Db(sqlite3* h) : h_(h) {}
  void migrate(const std::string& path, const std::vector<Migration>& steps);
  sqlite3* h_;
  std::recursive_mutex mu_;
};

}  // namespace quorella_local
