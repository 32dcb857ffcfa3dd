// E-mail is never sent: each message is written to the outbox folder of the data directory
// and its link printed on stderr, so a developer (or a test) can follow it.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.hpp"

namespace quorella_local {

struct Mail {
  std::string to;
  std::string type;  // "signup", "recovery"
  std::string subject;
  std::string link;
};

void deliver_mail(Ctx& ctx, const Mail& mail);
// Every message in the outbox, oldest first, as {file, to, type, subject, link, sentAt}.
std::vector<nlohmann::ordered_json> list_outbox(const std::filesystem::path& data_dir);

}  // namespace quorella_local
