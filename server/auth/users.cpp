/*
 * Keeps user accounts in the users table and renders them as the JSON that goes to the client.
 * Both lookups run through one query helper and one row reader, which agree on columns by
 * position. Emails are normalized on insert and on lookup alike, so differences in case or outer
 * spaces still find the same account. The session code builds on the JSON form for its user object
 * and for the metadata in the access token.
 */
#include "auth/users.hpp"

#include <algorithm>
#include <regex>

#include "core/crypto.hpp"

namespace quorella_local {

namespace {
// read_user fetches by index, so a column added or moved here must shift there too: id is 0,
// user_metadata 5, updated_at 12.
constexpr const char* kUserColumns =
    "id, email, password_hash, provider, identity_id, user_metadata, plan, email_confirmed_at, "
    "confirmation_sent_at, recovery_sent_at, last_sign_in_at, created_at, updated_at";

User read_user(const Row& r) {
  User u;
  u.id = r.text(0);
  u.email = r.text(1);
  u.password_hash = r.text(2);
  u.provider = r.text(3);
  u.identity_id = r.text(4);
  // With exceptions off, malformed text parses to a discarded value. That is not an object, so it
  // becomes an empty one and user_json can iterate over it.
  u.user_metadata = nlohmann::json::parse(r.text(5), nullptr, false);
  if (!u.user_metadata.is_object()) u.user_metadata = nlohmann::json::object();
  u.plan = r.text(6);
  u.email_confirmed_at = r.opt_i64(7);
  u.confirmation_sent_at = r.opt_i64(8);
  u.recovery_sent_at = r.opt_i64(9);
  u.last_sign_in_at = r.opt_i64(10);
  u.created_at = r.i64(11);
  u.updated_at = r.i64(12);
  return u;
}

// `where` goes into the SQL as text and must be a column name fixed in code; only `value` is
// bound. No match gives nullopt.
std::optional<User> find_one(Db& db, const std::string& where, const std::string& value) {
  std::optional<User> out;
  db.exec(std::string("SELECT ") + kUserColumns + " FROM users WHERE " + where + " = ?", {value},
          [&](const Row& r) { out = read_user(r); });
  return out;
}
}  // namespace

std::string normalize_email(const std::string& email) {
  size_t b = email.find_first_not_of(" \t\r\n");
  size_t e = email.find_last_not_of(" \t\r\n");
  std::string s = b == std::string::npos ? "" : email.substr(b, e - b + 1);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool valid_email(const std::string& email) {
  static const std::regex re(R"(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+$)");
  return email.size() <= 254 && std::regex_match(email, re);
}

bool user_metadata_fits(const nlohmann::json& metadata) {
  // Measures the compact serialized form in bytes. Invalid UTF-8 is replaced instead of making
  // dump throw.
  return metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() <= kMaxUserMetadataBytes;
}

std::optional<User> find_user_by_email(Db& db, const std::string& email) {
  return find_one(db, "email", normalize_email(email));
}

std::optional<User> find_user_by_id(Db& db, const std::string& id) {
  return find_one(db, "id", id);
}

User create_user(Ctx& ctx, const std::string& email, const std::string& password_hash,
                 const std::string& provider, nlohmann::json metadata,
                 std::optional<int64_t> confirmed_at) {
  User u;
  u.id = uuid_v4();
  u.email = normalize_email(email);
  u.password_hash = password_hash;
  u.provider = provider;
  u.identity_id = uuid_v4();
  if (!metadata.is_object()) metadata = nlohmann::json::object();
  u.user_metadata = std::move(metadata);
  u.email_confirmed_at = confirmed_at;
  u.created_at = u.updated_at = ctx.clock.now_ms();
  // An absent confirmation time is stored as NULL, which reads back as unconfirmed. The plan is
  // not listed, so the row takes the column's default.
  ctx.db.exec(
      "INSERT INTO users (id, email, password_hash, provider, identity_id, user_metadata, "
      "email_confirmed_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {u.id, u.email, u.password_hash, u.provider, u.identity_id, u.user_metadata.dump(),
       u.email_confirmed_at ? DbValue{*u.email_confirmed_at} : DbValue{nullptr}, u.created_at,
       u.updated_at});
  return u;
}

void set_user_field(Db& db, const std::string& user_id, const std::string& column,
                    const DbValue& value, int64_t now_ms) {
  // A column name cannot be a bound parameter, so it is joined into the SQL below; this list keeps
  // other text out, and a new settable column must be added here.
  static const char* allowed[] = {"password_hash",    "user_metadata",        "plan",
                                  "email_confirmed_at", "confirmation_sent_at", "recovery_sent_at",
                                  "last_sign_in_at"};
  if (std::find(std::begin(allowed), std::end(allowed), column) == std::end(allowed))
    throw DbError("unknown user column " + column);
  db.exec("UPDATE users SET " + column + " = ?, updated_at = ? WHERE id = ?",
          {value, now_ms, user_id});
}

// token_metadata picks keys out of this result by name, so renaming one drops it from reduced
// tokens without an error. The password hash stays out because the object is sent to the client.
nlohmann::ordered_json user_json(const User& u) {
  using OJ = nlohmann::ordered_json;
  const bool confirmed = u.email_confirmed_at.has_value();
  OJ identity_data = OJ::object();
  identity_data["email"] = u.email;
  identity_data["email_verified"] = confirmed;
  identity_data["phone_verified"] = false;
  identity_data["sub"] = u.id;
  OJ meta = OJ::object();
  // Stored metadata is copied first so that the server's values overwrite it: a stored "sub" is
  // replaced by the user's id, while a stored "email" is kept.
  for (auto& [k, v] : u.user_metadata.items()) meta[k] = v;
  if (!meta.contains("email")) meta["email"] = u.email;
  meta["email_verified"] = confirmed;
  meta["phone_verified"] = false;
  meta["sub"] = u.id;

  OJ j;
  j["id"] = u.id;
  j["aud"] = "authenticated";
  j["role"] = "authenticated";
  j["email"] = u.email;
  // Times that are not set leave their key out instead of writing null.
  if (confirmed) j["email_confirmed_at"] = iso_time(*u.email_confirmed_at);
  j["phone"] = "";
  if (u.confirmation_sent_at) j["confirmation_sent_at"] = iso_time(*u.confirmation_sent_at);
  if (confirmed) j["confirmed_at"] = iso_time(*u.email_confirmed_at);
  if (u.recovery_sent_at) j["recovery_sent_at"] = iso_time(*u.recovery_sent_at);
  if (u.last_sign_in_at) j["last_sign_in_at"] = iso_time(*u.last_sign_in_at);
  j["app_metadata"] = OJ{{"provider", u.provider}, {"providers", OJ::array({u.provider})}};
  j["user_metadata"] = meta;
  OJ ident;
  ident["identity_id"] = u.identity_id;
  // An "email" identity is identified by the user's own id, other providers by the separate
  // identity id.
  ident["id"] = u.provider == "email" ? u.id : u.identity_id;
  ident["user_id"] = u.id;
  ident["identity_data"] = identity_data;
  ident["provider"] = u.provider;
  if (u.last_sign_in_at) ident["last_sign_in_at"] = iso_time(*u.last_sign_in_at);
  ident["created_at"] = iso_time(u.created_at);
  ident["updated_at"] = iso_time(u.updated_at);
  ident["email"] = u.email;
  j["identities"] = OJ::array({ident});
  j["created_at"] = iso_time(u.created_at);
  j["updated_at"] = iso_time(u.updated_at);
  j["is_anonymous"] = false;
  return j;
}

}  // namespace quorella_local
