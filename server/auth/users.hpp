// Accounts: lookup, creation and the user object in the shape the backend client reads.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/context.hpp"

namespace quorella_local {

struct User {
  std::string id;
  std::string email;
  std::string password_hash;
  std::string provider;  // "email", "google", "apple"
  std::string identity_id;
  nlohmann::json user_metadata = nlohmann::json::object();
  std::string plan = "free";
  std::optional<int64_t> email_confirmed_at;
  std::optional<int64_t> confirmation_sent_at;
  std::optional<int64_t> recovery_sent_at;
  std::optional<int64_t> last_sign_in_at;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// The largest user metadata accepted, as compact JSON. It travels inside every access token, and
// a token must stay well within a request header line (8 KB) for the account to stay usable.
inline constexpr size_t kMaxUserMetadataBytes = 4096;
bool user_metadata_fits(const nlohmann::json& metadata);

// Lower-cases and trims an address; addresses are compared in this form.
std::string normalize_email(const std::string& email);
bool valid_email(const std::string& email);

std::optional<User> find_user_by_email(Db& db, const std::string& email);
std::optional<User> find_user_by_id(Db& db, const std::string& id);
// Inserts a new account; throws DbError("constraint") when the address is taken.
User create_user(Ctx& ctx, const std::string& email, const std::string& password_hash,
                 const std::string& provider, nlohmann::json metadata,
                 std::optional<int64_t> confirmed_at);
void set_user_field(Db& db, const std::string& user_id, const std::string& column,
                    const DbValue& value, int64_t now_ms);

nlohmann::ordered_json user_json(const User& u);

}  // namespace quorella_local
