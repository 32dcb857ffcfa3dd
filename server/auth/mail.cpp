/*
 * Writes each message as its own JSON file under outbox and reads them back sorted by file name.
 * The names begin with the time in milliseconds, which is what makes that order chronological.
 */
#include "auth/mail.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>

#include "core/crypto.hpp"

namespace quorella_local {

void deliver_mail(Ctx& ctx, const Mail& mail) {
  namespace fs = std::filesystem;
  const fs::path dir = ctx.cfg.data_dir / "outbox";
  fs::create_directories(dir);
  const int64_t now = ctx.clock.now_ms();
  char stamp[32];
  // Padding to 13 digits keeps text order equal to time order: 999 becomes 0000000000999 and sorts
  // before 1700000000000.
  std::snprintf(stamp, sizeof stamp, "%013lld", static_cast<long long>(now));
  const fs::path file = dir / (std::string(stamp) + "-" + mail.type + "-" + uuid_v4().substr(0, 8) + ".json");
  nlohmann::ordered_json j{{"to", mail.to},         {"type", mail.type},
                           {"subject", mail.subject}, {"link", mail.link},
                           {"sentAt", iso_time(now)}};
  {
    // The inner block closes the stream, so the text is flushed before the steps below.
    std::ofstream out(file, std::ios::binary);
    out << j.dump(2) << "\n";
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  std::cerr << "[mail] " << mail.type << " to " << mail.to << ": " << mail.link << std::endl;
}

std::vector<nlohmann::ordered_json> list_outbox(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  // A missing outbox sets ec instead of throwing, and the list comes back empty.
  for (const auto& e : fs::directory_iterator(data_dir / "outbox", ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<nlohmann::ordered_json> out;
  for (const auto& f : files) {
    std::ifstream in(f);
    // Parsing without exceptions lets a malformed file be skipped instead of failing the whole
    // list.
    auto j = nlohmann::ordered_json::parse(in, nullptr, false);
    if (j.is_discarded()) continue;
    j["file"] = f.filename().string();
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace quorella_local
