// Checking, downloading, verifying and installing updates against quorella-local on loopback,
// with an installed program folder in a temporary directory. Every refusal leaves the installed
// program byte for byte as it was, and nothing beside it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "app.hpp"
#include "shell/updater/updater.hpp"
#include "support.hpp"

namespace {

using namespace quorella::updater;
using namespace updater_test;
using nlohmann::json;

// make_installed writes this version and settings_.running_version reports it. The versions in the
// tests are chosen around it: 0.2.0 lies above, 0.1.4 below, and 0.1.5-rc.9 is a pre-release of
// the same number, so it also counts as older.
constexpr const char* kRunning = "0.1.5";

// The version the program in `root` prints, or its failure.
std::string installed_version(const fs::path& root) {
  // The output goes beside the install folder, in the folder whose names the tests list, so it is
  // removed below before the text is returned.
  const fs::path out = root.parent_path() / "version-out.txt";
  std::string cmd = "'" + (root / "bin/quorella").string() + "' > '" + out.string() + "' 2>&1";
  // A missing program and a non-zero exit both give a non-zero status. The text answered then
  // equals no "quorella x.y.z", so a comparison fails and shows it.
  if (std::system(cmd.c_str()) != 0) return "(no arranca)";
  auto text = read_file(out);
  fs::remove(out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The choices for one publish() call; the defaults give a valid 0.2.0 release signed with the
// fixture's key. Tests fill it with designated initializers, which must follow declaration order,
// so moving a field can break their compilation.
struct Published {
  // Empty means the normal program_entries of `version`.
  std::vector<Entry> entries;
  std::string version = "0.2.0";
  std::string comment;  // the trusted comment; empty: the release's own
  // Not owned; null means the fixture's release key. What it points to must live until publish()
  // has signed.
  const Key* key = nullptr;
  bool legacy = false;
  std::function<void(fs::path& package)> after_signing;      // change the package after signing
  // Called with the plain signature text, before it is base64-encoded into the manifest.
  std::function<void(std::string& signature_text)> tamper;   // change the signature file's text
  // Runs last before latest.json is written, so it may change a field or replace the whole
  // document.
  std::function<void(json& manifest)> edit;                  // change the manifest
};

class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_key(dir_.path, "release");
    other_ = make_key(dir_.path, "other");
    // The install folder has "apps" to itself, so names_in(root_.parent_path()) shows exactly what
    // an update leaves beside the program.
    root_ = dir_.path / "apps" / "quorella";
    make_installed(root_, kRunning);
    // The package query as the system's answers it, for the files listed in dpkg-owned.
    write_file(dir_.path / "dpkg-query",
               "#!/bin/sh\n[ \"$1 $2\" = \"-S --\" ] || exit 2\n"
               "if grep -qxF -- \"$3\" \"$(dirname \"$0\")/dpkg-owned\" 2>/dev/null; then echo \"quorella-desktop: $3\"; exit 0; fi\n"
               "echo \"dpkg-query: no path found matching pattern $3\" >&2; exit 1\n",
               0755);
    quorella_local::Config cfg;
    cfg.data_dir = dir_.path / "server";
    cfg.releases_dir = dir_.path / "releases";
    // Port 0 lets the system pick a free port; the real one is known only after start(), which is
    // why base_ and the endpoint are built after it.
    cfg.auth_port = 0;
    cfg.api_port = 0;
    cfg.run_worker = false;
    server_ = std::make_unique<quorella_local::App>(cfg);
    std::string error;
    ASSERT_TRUE(server_->start(error)) << error;
    base_ = "http://127.0.0.1:" + std::to_string(server_->auth_port());
    // The "desktop" folder in this URL corresponds to releases(), where publish() writes
    // latest.json and the package.
    settings_.endpoint = base_ + "/storage/v1/object/public/app-releases/desktop/latest.json";
    settings_.public_key = key_.public_base64;
    settings_.running_version = kRunning;
    settings_.executable = root_ / "bin/quorella";
    // Until a test writes dpkg-owned, the script's grep finds nothing and it exits with 1, so the
    // installed copy belongs to no package.
    settings_.package_query = dir_.path / "dpkg-query";
  }
  // GoogleTest also calls this after a fatal assertion in SetUp; server_ is assigned before the
  // assertion on start(), so there is an object to stop.
  void TearDown() override { server_->stop(); }

  // Clears the folder first, so a test can call it again between cases and return to a known
  // version. For a symlink, e.data is the link's target. The other entry kinds are left out, and
  // the kept previous version beside `root` is not touched.
  static void make_installed(const fs::path& root, const std::string& version) {
    fs::remove_all(root);
    for (auto& e : program_entries(version)) {
      if (e.kind == Entry::File) write_file(root / e.path, e.data, e.mode);
      if (e.kind == Entry::Dir) fs::create_directories(root / e.path);
      if (e.kind == Entry::Symlink) fs::create_symlink(e.data, root / e.path);
    }
  }

  fs::path releases() const { return dir_.path / "releases" / "desktop"; }

  // Writes the package, its signature and latest.json into the server's releases folder.
  json publish(Published p) {
    // The order below matters: the package is written and signed, then after_signing may change
    // the file, tamper the signature, and edit the manifest. A change made by a later step is
    // therefore not covered by the signature.
    fs::create_directories(releases());
    if (p.entries.empty()) p.entries = program_entries(p.version);
    // The same name goes into the trusted comment and the URL, so by default the signed file is
    // the one the manifest names.
    const std::string name = "quorella-" + p.version + "-linux-x86_64.tar.gz";
    fs::path package = releases() / name;
    write_tar_gz(package, p.entries);
    // Tab-separated fields. For 0.2.0 the text is timestamp:1,
    // file:quorella-0.2.0-linux-x86_64.tar.gz and version:0.2.0; the comment_mismatch cases change
    // or omit one of the last two.
    const std::string comment = p.comment.empty() ? "timestamp:1\tfile:" + name + "\tversion:" + p.version : p.comment;
    std::string sig = sign(p.key ? *p.key : key_, package, comment, p.legacy);
    if (p.after_signing) p.after_signing(package);
    if (p.tamper) p.tamper(sig);
    json m = {{"version", p.version},
              {"notes", "Novedades de " + p.version},
              {"pub_date", "2026-12-16T00:00:00Z"},
              {"platforms", {{"linux-x86_64-tar", {{"url", base_ + "/storage/v1/object/public/app-releases/desktop/" + name},
                                                   {"signature", base64(sig)}}}}}};
    if (p.edit) p.edit(m);
    write_file(releases() / "latest.json", m.dump());
    return m;
  }

  // Only for manifests that parse: the result is dereferenced without a check, so callers do not
  // pass one spoiled by `edit`.
  Manifest manifest_of(const json& m) { return *parse_manifest(m.dump()); }

  // Runs the whole road on the published manifest; answers the refusal.
  Expected<fs::path> update(const DownloadEvents& events = {}) {
    auto offer = check_for_update(settings_);
    if (!offer) return std::unexpected(offer.error());
    // A check that succeeds without an offer holds an empty optional. It becomes a not_newer
    // refusal here, so the downgrade cases can be compared by code like the others.
    if (!*offer) return refuse(UpdateCode::not_newer, "no offer");
    return download_and_install(settings_, (*offer)->manifest, events);
  }

  // Declared first and so destroyed last, after server_, whose data and releases folders lie
  // inside it.
  TempDir dir_;
  Key key_, other_;
  fs::path root_;
  std::unique_ptr<quorella_local::App> server_;
  std::string base_;
  UpdaterSettings settings_;
};

// Replaces the n-th line (0-based) of a signature file's text.
std::string with_line(const std::string& text, int n, const std::function<std::string(std::string)>& change) {
  // Each line gets a newline back, even a last one that had none. An `n` past the end changes no
  // line.
  std::stringstream in(text);
  std::string out, line;
  for (int i = 0; std::getline(in, line); ++i) out += (i == n ? change(line) : line) + "\n";
  return out;
}

// Swaps in another character of the base64 alphabet, so the line still decodes and the refusal
// comes from what it holds. `at` must lie within the line. One character carries 6 bits: character
// 5 covers bits 30 to 35, in bytes 3 and 4, where a change is expected to give key_mismatch;
// character 40 starts at bit 240, in byte 30, and gives bad_signature.
std::string flip_base64_char(std::string line, std::size_t at) {
  line[at] = line[at] == 'A' ? 'B' : 'A';
  return line;
}

// The cases run in turn against one server and one installed program, each publishing over the
// release before it. Because no case may change the install, one hash and one list of names taken
// at the start serve for all of them.
TEST_F(Updates, RefusalsLeaveTheInstalledProgramUntouched) {
  struct Case {
    const char* what;
    // A function rather than a finished value, so each release is built when its turn comes; some
    // of them capture the fixture to reach other_.
    std::function<Published()> make;
    UpdateCode code;
  };
  const std::vector<Case> cases = {
      {"tampered package", [] { return Published{.after_signing = [](fs::path& p) {
                                   auto bytes = read_file(p);
                                   // Flips a single bit in the middle and keeps the length, so the
                                   // size cannot give the change away.
                                   bytes[bytes.size() / 2] ^= 0x20;
                                   write_file(p, bytes);
                                 }}; },
       UpdateCode::bad_signature},
      {"tampered signature", [] { return Published{.tamper = [](std::string& s) {
                                     s = with_line(s, 1, [](std::string l) { return flip_base64_char(l, 40); });
                                   }}; },
       UpdateCode::bad_signature},
      {"wrong key", [this] { return Published{.key = &other_}; }, UpdateCode::key_mismatch},
      {"wrong key id", [] { return Published{.tamper = [](std::string& s) {
                               s = with_line(s, 1, [](std::string l) { return flip_base64_char(l, 5); });
                             }}; },
       UpdateCode::key_mismatch},
      {"tampered trusted comment", [] { return Published{.tamper = [](std::string& s) {
                                           // The expected code is bad_signature and not
                                           // comment_mismatch: the comment's own signature has to
                                           // be judged before its fields are compared.
                                           s = with_line(s, 2, [](std::string l) { return l + " extra"; });
                                         }}; },
       UpdateCode::bad_signature},
      {"signed version is not the manifest's",
       [] { return Published{.comment = "timestamp:1\tfile:quorella-0.2.0-linux-x86_64.tar.gz\tversion:0.1.9"}; },
       UpdateCode::comment_mismatch},
      {"signed file is not the manifest's",
       [] { return Published{.comment = "timestamp:1\tfile:quorella-0.1.9-linux-x86_64.tar.gz\tversion:0.2.0"}; },
       UpdateCode::comment_mismatch},
      {"signed without version", [] { return Published{.comment = "timestamp:1\tfile:quorella-0.2.0-linux-x86_64.tar.gz"}; },
       UpdateCode::comment_mismatch},
      {"downgrade", [] { return Published{.version = "0.1.4"}; }, UpdateCode::not_newer},
      {"same version", [] { return Published{.version = "0.1.5"}; }, UpdateCode::not_newer},
      {"pre-release of the same version", [] { return Published{.version = "0.1.5-rc.9"}; }, UpdateCode::not_newer},
      {"manifest not JSON", [this] {
         // dump() writes "x" with its quotes, which is a JSON string where an object is needed.
         // The after_signing hook here does nothing.
         return Published{.after_signing = [this](fs::path&) {}, .edit = [](json& m) { m = "x"; }};
       },
       UpdateCode::bad_manifest},
      {"no entry for this platform", [] { return Published{.edit = [](json& m) {
                                             // The entry keeps its working URL and signature under
                                             // another platform's name, so the name alone accounts
                                             // for no_package.
                                             m["platforms"] = {{"darwin-x86_64-app", m["platforms"]["linux-x86_64-tar"]}};
                                           }}; },
       UpdateCode::no_package},
      {"archive with ../ entry", [] {
         // From here on the odd archives are signed with the release key, so they pass the
         // signature and it is the unpacking that must refuse them.
         auto e = program_entries("0.2.0");
         // Followed step by step, lib/.. is the package folder and the second .. is the folder
         // above it, so the file would land outside.
         e.push_back({Entry::File, "./lib/../../escaped.txt", "x"});
         return Published{.entries = e};
       },
       UpdateCode::unsafe_archive},
      {"absolute path", [] {
         auto e = program_entries("0.2.0");
         e.push_back({Entry::File, "/tmp/quorella-absolute.txt", "x"});
         return Published{.entries = e};
       },
       UpdateCode::unsafe_archive},
      {"symlink out of the folder", [] {
         auto e = program_entries("0.2.0");
         // Read from ./lib, the first .. is the package folder and the other two climb above it.
         e.push_back({Entry::Symlink, "./lib/out", "../../../etc", 0777});
         return Published{.entries = e};
       },
       UpdateCode::unsafe_archive},
      {"absolute symlink", [] {
         auto e = program_entries("0.2.0");
         e.push_back({Entry::Symlink, "./lib/passwd", "/etc/passwd", 0777});
         return Published{.entries = e};
       },
       UpdateCode::unsafe_archive},
      {"entry written through a link inside the folder", [] {
         auto e = program_entries("0.2.0");
         // The link points at lib itself, so the next file would really end up as lib/x, inside
         // the folder. It is refused all the same, because it is written through a link.
         e.push_back({Entry::Symlink, "./lib/here", ".", 0777});
         e.push_back({Entry::File, "./lib/here/x", "x"});
         return Published{.entries = e};
       },
       UpdateCode::unsafe_archive},
      {"chain of links that each stay inside, leading out", [] {
         auto e = program_entries("0.2.0");
         e.push_back({Entry::Symlink, "./lib/up", "..", 0777});
         // By its written path, ../.. from lib/up is the package folder, which looks inside. But
         // lib/up is a link to the package folder, so the new link really lands there, and ../..
         // leads two levels above it. Checking each name alone misses this.
         e.push_back({Entry::Symlink, "./lib/up/out", "../..", 0777});
         e.push_back({Entry::File, "./lib/up/out/escaped.txt", "x"});
         return Published{.entries = e};
       },
       UpdateCode::unsafe_archive},
      {"entry under a file of the package", [] {
         auto e = program_entries("0.2.0");
         // An ordinary file takes the name that the next entry needs as a folder. Nothing leads
         // outside, so the code is bad_archive and not unsafe_archive.
         e.push_back({Entry::File, "./lib/up", ""});
         e.push_back({Entry::Symlink, "./lib/up/out", ".", 0777});
         return Published{.entries = e};
       },
       UpdateCode::bad_archive},
      {"device file", [] {
         auto e = program_entries("0.2.0");
         e.push_back({Entry::CharDevice, "./lib/null", "", 0666});
         return Published{.entries = e};
       },
       UpdateCode::unsafe_archive},
      {"FIFO", [] {
         auto e = program_entries("0.2.0");
         e.push_back({Entry::Fifo, "./lib/pipe", "", 0666});
         return Published{.entries = e};
       },
       UpdateCode::unsafe_archive},
      {"hard link", [] {
         auto e = program_entries("0.2.0");
         // The target lies inside the package; hard links are refused whatever they point to.
         e.push_back({Entry::Hardlink, "./lib/again", "./bin/quorella", 0755});
         return Published{.entries = e};
       },
       UpdateCode::unsafe_archive},
      {"no program inside", [] {
         // Harmless entries with a good signature, but no bin/quorella among them; an install
         // would leave nothing to run.
         return Published{.entries = {{Entry::Dir, "./lib", "", 0755}, {Entry::File, "./lib/x", "x"}}};
       },
       UpdateCode::bad_archive},
      {"not an archive", [] { return Published{.after_signing = [](fs::path& p) { write_file(p, std::string(5000, 'j')); }}; },
       UpdateCode::bad_signature},
  };
  const auto before = tree_hash(root_);
  const auto beside = names_in(root_.parent_path());
  for (const auto& c : cases) {
    auto p = c.make();
    publish(p);
    auto r = update();
    // Fatal, because error() may be read only when there is no value.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what << ": " << r.error();
    EXPECT_FALSE(r.error().text.empty());
    EXPECT_EQ(tree_hash(root_), before) << c.what;
    EXPECT_EQ(names_in(root_.parent_path()), beside) << c.what;
    // This path lies outside the temporary folder, so neither the hash nor the names beside the
    // program would show it. The next check covers the place where the chain of links leads.
    EXPECT_FALSE(fs::exists("/tmp/quorella-absolute.txt"));
    EXPECT_FALSE(fs::exists(dir_.path / "escaped.txt"));
  }
}

// The downgrade and the same version are refused by the install step too, not only by the check.
TEST_F(Updates, InstallRefusesAnOfferNotAboveTheRunningVersion) {
  for (const char* version : {"0.1.5", "0.1.0", "0.1.5-rc.1"}) {
    // The manifest goes straight to download_and_install, skipping check_for_update. The package
    // is there and properly signed, so only its version can be the reason for the refusal.
    const auto m = manifest_of(publish({.version = version}));
    auto r = download_and_install(settings_, m, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, UpdateCode::not_newer) << version;
  }
}

TEST_F(Updates, InstallsWithProgressAndKeepsThePreviousUntilStarted) {
  publish({});
  // The size on disk is what the announced total and the sum of the pieces are measured against
  // below.
  const auto size = fs::file_size(releases() / "quorella-0.2.0-linux-x86_64.tar.gz");
  auto offer = check_for_update(settings_);
  // Two layers: the outer one says the check worked, the inner one that there is something to
  // offer.
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->manifest.version, "0.2.0");
  EXPECT_EQ((*offer)->manifest.notes, "Novedades de 0.2.0");
  EXPECT_EQ((*offer)->kind, InstallKind::self);

  std::vector<std::optional<std::uint64_t>> started;
  std::uint64_t received = 0;
  int pieces = 0;
  auto program = download_and_install(settings_, (*offer)->manifest,
                                      {[&](std::optional<std::uint64_t> total) { started.push_back(total); },
                                       [&](std::uint64_t piece) {
                                         // The total must be announced once, before the first
                                         // piece, or a progress display would have nothing to
                                         // count against.
                                         EXPECT_EQ(started.size(), 1u);
                                         received += piece;
                                         ++pieces;
                                       }});
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(*program, root_ / "bin/quorella");
  ASSERT_EQ(started.size(), 1u);
  // `started[0]` is an optional, so an unknown total would fail here too.
  EXPECT_EQ(started[0], size);
  EXPECT_EQ(received, size);
  EXPECT_GE(pieces, 1);
  EXPECT_EQ(installed_version(root_), "quorella 0.2.0");
  // Compares the link's own text, so it shows that the symlink was unpacked as a relative link and
  // not as a copy of its target.
  EXPECT_EQ(fs::read_symlink(root_ / "lib/quorella/current"), "data.txt");
  // The kept folder is a whole program that still runs, which is what roll_back needs.
  EXPECT_EQ(installed_version(previous_path(root_)), "quorella 0.1.5");
  // Only the install folder and the kept previous version are there; the download is gone.
  EXPECT_EQ(names_in(root_.parent_path()), (std::vector<std::string>{".quorella.previous", "quorella"}));

  // Put back, then forward again from the window program, which restarts as itself; confirmed.
  ASSERT_TRUE(roll_back(root_));
  EXPECT_EQ(installed_version(root_), "quorella 0.1.5");
  // The previous version has moved back into place and the rolled-back one is gone, so the next
  // install starts from a single folder.
  EXPECT_EQ(names_in(root_.parent_path()), (std::vector<std::string>{"quorella"}));
  settings_.executable = root_ / "lib/quorella/quorella-window";
  // The root has to be found from either program: bin/quorella lies one folder below it,
  // lib/quorella/quorella-window two.
  EXPECT_EQ(locate_installation(settings_.executable, settings_.package_query).root, root_);
  auto window = download_and_install(settings_, (*offer)->manifest, {});
  ASSERT_TRUE(window) << window.error();
  // The answer is the counterpart of the program that is running, so the window restarts as the
  // window and not as bin/quorella.
  EXPECT_EQ(*window, root_ / "lib/quorella/quorella-window");
  // Once the new version has started, the previous one is no longer needed and is removed.
  confirm_started(root_);
  EXPECT_EQ(names_in(root_.parent_path()), (std::vector<std::string>{"quorella"}));
  EXPECT_EQ(installed_version(root_), "quorella 0.2.0");

  // Without a public key nothing is offered: nothing could be verified.
  settings_.running_version = "0.1.0";
  // With 0.1.0 as the running version the published 0.2.0 would be an offer, so the missing key is
  // the only thing holding it back. It counts as no update, not as a failure.
  settings_.public_key = "";
  auto keyless = check_for_update(settings_);
  ASSERT_TRUE(keyless);
  EXPECT_FALSE(*keyless);
  settings_.public_key = key_.public_base64;

  // The installed version now finds nothing newer.
  settings_.running_version = "0.2.0";
  auto again = check_for_update(settings_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(Updates, LegacySignaturesAndTheFlatManifest) {
  publish({.legacy = true, .edit = [](json& m) {
    // Both values are copied to the top level before "platforms" is erased, since they come from
    // inside it.
    m["url"] = m["platforms"]["linux-x86_64-tar"]["url"];
    m["signature"] = m["platforms"]["linux-x86_64-tar"]["signature"];
    m.erase("platforms");
  }});
  auto r = update();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(installed_version(root_), "quorella 0.2.0");
}

TEST_F(Updates, NoManifestMeansNoUpdateAndServerFailuresAreReported) {
  // Nothing published: the storage server's "not found" (400 with statusCode "404").
  auto none = check_for_update(settings_);
  // No test step has published yet, so the releases folder does not even have its "desktop" part.
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  httplib::Server other;
  other.Get("/204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  other.Get("/404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  other.Get("/503", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  other.Get("/400", [](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    // The same HTTP status as the storage server's "not found", but with "403" inside. The check
    // has to read the body: only the inner "404" means that nothing is published.
    res.set_content(R"({"statusCode":"403","error":"Unauthorized"})", "application/json");
  });
  // The status stays 200, so the failure can only be found when the text is parsed as a manifest.
  other.Get("/html", [](const httplib::Request&, httplib::Response& res) { res.set_content("<html></html>", "text/html"); });
  // Binding before the thread starts makes the port known at once, so the URLs below can be built
  // without waiting for the server.
  const int port = other.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { other.listen_after_bind(); });
  const std::string at = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string endpoint;
    std::optional<UpdateCode> code;  // none: no update
  } cases[] = {
      {at + "/204", std::nullopt},
      {at + "/404", std::nullopt},
      {at + "/503", UpdateCode::check_failed},
      {at + "/400", UpdateCode::check_failed},
      {at + "/html", UpdateCode::bad_manifest},
      {"http://127.0.0.1:1/latest.json", UpdateCode::check_failed},
      {"file:///etc/hostname", UpdateCode::check_failed},
  };
  for (auto& c : cases) {
    settings_.endpoint = c.endpoint;
    auto r = check_for_update(settings_);
    // An empty `code` expects a successful check with no offer, which is different from a refusal.
    if (c.code) {
      ASSERT_FALSE(r) << c.endpoint;
      EXPECT_EQ(r.error().code, *c.code) << c.endpoint;
    } else {
      ASSERT_TRUE(r) << c.endpoint << " " << r.error();
      EXPECT_FALSE(*r) << c.endpoint;
    }
  }
  other.stop();
  // stop() lets listen_after_bind return, so the join can finish; destroying a thread that is
  // still joinable would end the whole process.
  serving.join();
}

// A server that announces more bytes than it sends, one that sends too much, one that redirects
// to a file URL.
TEST_F(Updates, TruncatedOversizedAndRedirectedDownloads) {
  const auto m = publish({});
  const std::string package = read_file(releases() / "quorella-0.2.0-linux-x86_64.tar.gz");
  httplib::Server liar;
  liar.Get("/short.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    // The full size is announced as the length, but the provider sends half. It is then called
    // again with offset at that half and gives up, so the client sees fewer bytes than promised.
    res.set_content_provider(package.size(), "application/gzip", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // the connection ends after the first half
      sink.write(package.data(), package.size() / 2);
      return true;
    });
  });
  liar.Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
  const int port = liar.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { liar.listen_after_bind(); });
  // A failed ASSERT returns from the test at once, so stopping and joining are left to a
  // destructor. It is declared after the server, the thread and `package`, and therefore runs
  // while all three still exist.
  struct Stop {
    httplib::Server& server;
    std::thread& thread;
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{liar, serving};

  auto manifest = manifest_of(m);
  const auto before = tree_hash(root_);
  struct Case {
    std::string url;
    // Goes into settings_.max_package. 512u << 20 is 536,870,912 bytes; package.size() - 1 is one
    // byte too few for the real package, which must then be refused as too large.
    std::uint64_t limit;
    UpdateCode code;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(port) + "/short.tar.gz", 512u << 20, UpdateCode::download_failed},
      {manifest.url, package.size() - 1, UpdateCode::too_large},
      {"http://127.0.0.1:" + std::to_string(port) + "/to-file", 512u << 20, UpdateCode::download_failed},
      {base_ + "/storage/v1/object/public/app-releases/desktop/missing.tar.gz", 512u << 20, UpdateCode::download_failed},
  };
  for (auto& c : cases) {
    // Only the URL differs from the published manifest, so version and signature stay valid and
    // the transfer alone decides the outcome.
    auto changed = manifest;
    changed.url = c.url;
    settings_.max_package = c.limit;
    auto r = download_and_install(settings_, changed, {});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().code, c.code) << c.url << " " << r.error();
    EXPECT_EQ(tree_hash(root_), before);
    // The half received from `liar`, which sets no ETag, must be gone as well. FlakyServer does
    // send one, and there a broken-off download is kept for the next attempt.
    EXPECT_EQ(names_in(root_.parent_path()), (std::vector<std::string>{"quorella"}));
  }
}

// A package server on loopback whose transfers can break off midway, which may or may not honour
// Range and If-Range, and which remembers what each request asked for.
class FlakyServer {
 public:
  struct Plan {
    int status = 0;                                          // 503: unavailable; 0: the file
    // Counted from the start of this answer, not of the file. The default is larger than any body,
    // so nothing is cut.
    std::size_t drop = std::string::npos;                    // the connection ends after this many bytes
    // Called with mutex_ held and before If-Range is compared, so a new etag already counts for
    // this request. It must not call plan() or seen(), which would lock the same mutex again.
    std::function<void(FlakyServer&)> before;                // changes the file first
  };
  struct Seen {
    std::string range, if_range;
    int status = 0;
  };
  std::string body, etag = "\"uno\"";
  // With `ranges` off, every request gets the whole file. With `if_range` off, a range is answered
  // even when the client's tag no longer matches.
  bool ranges = true, if_range = true;

  FlakyServer() {
    server_.Get("/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      const_cast<httplib::Request&>(req).ranges.clear();  // answered here, not by the library
      Plan plan;
      if (!plans_.empty()) {
        // Each plan serves one request; with the queue empty, a default Plan sends the whole file
        // or the range asked for.
        plan = std::move(plans_.front());
        plans_.erase(plans_.begin());
      }
      if (plan.before) plan.before(*this);
      Seen s{req.get_header_value("Range"), req.get_header_value("If-Range")};
      if (plan.status != 0) {
        res.status = s.status = plan.status;
        seen_.push_back(s);
        return;
      }
      std::size_t from = 0;
      res.status = 200;
      // A range is honoured when the client sent no If-Range, when its tag equals the current one,
      // or when the server is set to ignore it. Otherwise the whole file goes out with 200, which
      // tells the client to start over.
      if (ranges && s.range.starts_with("bytes=") && (!if_range || s.if_range.empty() || s.if_range == etag)) {
        // For "bytes=500-" the conversion stops at the dash and gives 500; an end position is not
        // read. The start must not lie past the end of the body, since substr below throws then.
        from = std::stoul(s.range.substr(6));
        res.status = 206;
        // For 500 out of 1000 bytes this reads "bytes 500-999/1000"; the total lets the client
        // notice a file of another length.
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                            std::to_string(body.size()));
      }
      s.status = res.status;
      // Recorded before any of the body is sent, so a transfer that breaks off is still counted.
      seen_.push_back(s);
      res.set_header("ETag", etag);
      // The provider runs after this handler has returned and released the lock, so it needs its
      // own copy; `body` may be changed by a later request's plan.
      auto data = std::make_shared<std::string>(body.substr(from));
      const std::size_t drop = std::min(plan.drop, data->size());
      // The length announced is that of the whole answer, even when `drop` is smaller, so the
      // client can tell that the transfer was cut.
      res.set_content_provider(data->size(), "application/gzip",
                               [data, drop](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= drop) return false;  // the connection ends here
                                 // Sends at most 16 KiB at a time and cuts the last piece to end
                                 // at `drop`: for 40,000 bytes the pieces are 16,384, 16,384 and
                                 // 7,232.
                                 return sink.write(data->data() + offset, std::min<size_t>(drop - offset, 16 * 1024));
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Started in the constructor's body, when all members exist: the handlers use mutex_, plans_
    // and seen_, which are declared after thread_.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FlakyServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  // The next requests' answers, in turn; after them, the file as it is.
  void plan(std::vector<Plan> plans) {
    std::lock_guard lock(mutex_);
    // Replaces plans that were not used yet; it does not add to them.
    plans_ = std::move(plans);
  }
  // Answers a copy, so the caller can go through it while the server keeps recording.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Plan> plans_;
  std::vector<Seen> seen_;
};

// The progress the page would show: the bytes counted since the last "Started", and its total.
struct Progress {
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  DownloadEvents events() {
    return {[this](std::optional<std::uint64_t> t) {
              total = t;
              received = 0;
            },
            [this](std::uint64_t piece) { received += piece; }};
  }
};

// A download that breaks off resumes from the bytes it has, with Range and If-Range, when the
// server answers that range of the same file; it starts over when the server ignores the range,
// when the file changed, or when the range it sends belongs to a file of another length.
TEST_F(Updates, InterruptedDownloadsResumeOnlyFromTheSameFile) {
  const auto published = manifest_of(publish({}));
  const std::string package = read_file(releases() / "quorella-0.2.0-linux-x86_64.tar.gz");
  const std::size_t half = package.size() / 2;
  const std::string half_range = "bytes=" + std::to_string(half) + "-";
  std::string other = package;  // another file with another tag
  // Changes bytes 0, 97, 194 and so on and keeps the length. If the client joined the first half
  // of this file to the second half of the real one, the signature would fail.
  for (std::size_t i = 0; i < other.size(); i += 97) other[i] ^= 0x55;
  // The strings are captured by value because the function is called later, from the server's
  // thread.
  auto becomes = [](std::string body, std::string etag) {
    return [body, etag](FlakyServer& s) { s.body = body, s.etag = etag; };
  };
  struct Case {
    const char* what;
    std::function<void(FlakyServer&)> set_up;
    std::function<void(FlakyServer&)> then;             // the file on the server after the break
    // The exact conversation expected, so an extra or missing request fails as well.
    std::vector<std::pair<std::string, int>> requests;  // Range asked, status answered
  };
  // In "file changed" the tag sent with the range is the old one, so the server answers 200 with
  // everything. In the last case the tag stays "uno" and the server ignores If-Range, so a 206
  // arrives whose total is one byte larger than before; the client must drop what it has and ask
  // again without a range.
  const std::vector<Case> cases = {
      {"resumed", {}, {}, {{"", 200}, {half_range, 206}}},
      {"range ignored", [](FlakyServer& s) { s.ranges = false; }, {}, {{"", 200}, {half_range, 200}}},
      {"file changed", becomes(other, "\"viejo\""), becomes(package, "\"nuevo\""), {{"", 200}, {half_range, 200}}},
      {"range of a file of another length", [](FlakyServer& s) { s.if_range = false; }, becomes(package + "x", "\"uno\""),
       {{"", 200}, {half_range, 206}, {"", 200}}},
  };
  for (const auto& c : cases) {
    FlakyServer server;
    server.body = package;
    // An empty std::function throws when called, so cases without a set-up leave it unset and skip
    // this.
    if (c.set_up) c.set_up(server);
    // The last case serves the real package only once it has seen the stale range.
    std::vector<FlakyServer::Plan> plans{{.drop = half}, {.before = c.then}};
    if (std::string_view(c.what) == "range of a file of another length") plans.push_back({.before = becomes(package, "\"dos\"")});
    server.plan(plans);
    auto m = published;
    m.url = server.url("quorella-0.2.0-linux-x86_64.tar.gz");
    // The case before has installed 0.2.0, so the old program is put back for this one.
    make_installed(root_, kRunning);
    Progress progress;
    auto r = download_and_install(settings_, m, progress.events());
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(installed_version(root_), "quorella 0.2.0") << c.what;
    const auto seen = server.seen();
    // Fatal, because the loop below uses the same index for both lists.
    ASSERT_EQ(seen.size(), c.requests.size()) << c.what;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].range, c.requests[i].first) << c.what << " request " << i;
      EXPECT_EQ(seen[i].status, c.requests[i].second) << c.what << " request " << i;
      if (!seen[i].range.empty()) {
        EXPECT_FALSE(seen[i].if_range.empty()) << c.what;
      }
    }
    // The total is that of the whole file even when the last answer carried only the second half.
    EXPECT_EQ(progress.total, package.size()) << c.what;
    EXPECT_EQ(progress.received, package.size()) << c.what;
    EXPECT_EQ(names_in(root_.parent_path()), (std::vector<std::string>{".quorella.previous", "quorella"})) << c.what;
    // make_installed clears only the install folder, so the kept version is removed here before
    // the next case.
    fs::remove_all(previous_path(root_));
  }
}

// What an interrupted download leaves resumes on the next attempt; bytes spoiled on disk meanwhile
// fail the signature, which covers the whole file, and nothing of them is kept.
TEST_F(Updates, AKeptPartialDownloadResumesAndIsCheckedWhole) {
  auto m = manifest_of(publish({}));
  const std::string package = read_file(releases() / "quorella-0.2.0-linux-x86_64.tar.gz");
  const std::size_t half = package.size() / 2;
  const std::string half_range = "bytes=" + std::to_string(half) + "-";
  FlakyServer server;
  server.body = package;
  // The URL stays the same for all the attempts below, while the bytes and the tag come from this
  // one server.
  m.url = server.url("quorella-0.2.0-linux-x86_64.tar.gz");
  const auto before = tree_hash(root_);
  const fs::path partial = root_.parent_path() / ".quorella.download";
  // The first request breaks off at half, and the client's own attempt to resume gets the 503, so
  // the call fails with half the file on disk. That uses up both plans, and the next call meets a
  // working server.
  const std::vector<FlakyServer::Plan> break_off{{.drop = half}, {.status = 503}};

  // The transfer breaks off and the server then fails: the first half stays, with its origin.
  server.plan(break_off);
  auto r = download_and_install(settings_, m, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, UpdateCode::download_failed);
  EXPECT_EQ(tree_hash(root_), before);
  EXPECT_EQ(names_in(root_.parent_path()), (std::vector<std::string>{".quorella.download", ".quorella.download.json", "quorella"}));
  EXPECT_EQ(fs::file_size(partial), half);

  // Spoiled on disk: the resumed download completes, the signature refuses it, nothing is kept.
  {
    std::string bytes = read_file(partial);
    // One bit changes and the length does not, so the download still resumes from `half` and
    // nothing seems wrong until the signature is checked.
    bytes[10] ^= 1;
    write_file(partial, bytes, 0600);
  }
  r = download_and_install(settings_, m, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, UpdateCode::bad_signature);
  EXPECT_EQ(server.seen().back().range, half_range);
  EXPECT_EQ(server.seen().back().status, 206);
  EXPECT_EQ(tree_hash(root_), before);
  // The spoiled bytes have to go: if they were kept, the next attempt would resume from them and
  // fail in the same way.
  EXPECT_EQ(names_in(root_.parent_path()), (std::vector<std::string>{"quorella"}));

  // Broken off again, then resumed on the next attempt: installed, the pieces adding up.
  server.plan(break_off);
  ASSERT_FALSE(download_and_install(settings_, m, {}));
  Progress resumed;
  r = download_and_install(settings_, m, resumed.events());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server.seen().back().range, half_range);
  // The tag was saved on disk with the partial file, so it reaches a call that never saw the first
  // answer.
  EXPECT_EQ(server.seen().back().if_range, server.etag);
  EXPECT_EQ(resumed.total, package.size());
  // This call fetched only the second half, yet the sum is the full size: the bytes already on
  // disk are reported as progress too.
  EXPECT_EQ(resumed.received, package.size());
  EXPECT_EQ(installed_version(root_), "quorella 0.2.0");
  EXPECT_EQ(names_in(root_.parent_path()), (std::vector<std::string>{".quorella.previous", "quorella"}));
}

// Runs `body` in a child process and answers its exit status (or 128 + signal).
int in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  // _exit skips the destructors and exit handlers, so the child does not tear down the fixture
  // that the parent is still using.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Adding 10 keeps the refusal codes apart from 0 for success and from the 1 and 2 that the child
// bodies answer themselves.
int code_number(UpdateCode c) { return 10 + static_cast<int>(c); }

TEST_F(Updates, DiskFullDuringUnpackLeavesTheInstallUntouched) {
  publish({});
  const fs::path package = releases() / "quorella-0.2.0-linux-x86_64.tar.gz";
  const auto before = tree_hash(root_);
  // The file size limit makes the kernel refuse writes past 64 KiB (EFBIG), as a full disk would.
  const int status = in_child([&] {
    // By default this signal ends the process; when it is ignored, the write fails with an error
    // that the installer can report.
    signal(SIGXFSZ, SIG_IGN);
    // The limit of 65,536 bytes holds for each file, so the package needs at least one larger file
    // to reach it. The hard limit is lowered too and may not be raised again, another reason for
    // the child process.
    rlimit limit{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    const int fd = open(package.c_str(), O_RDONLY);
    // Called directly, with the package already on disk, so that only the unpacking writes under
    // the limit.
    auto r = install_package(fd, root_);
    return r ? 0 : code_number(r.error().code);
  });
  EXPECT_EQ(status, code_number(UpdateCode::disk_full));
  EXPECT_EQ(tree_hash(root_), before);
  EXPECT_EQ(names_in(root_.parent_path()), (std::vector<std::string>{"quorella"}));
}

TEST_F(Updates, AFolderTheUserCannotWriteIsSaidPlainly) {
  publish({});
  const auto m = manifest_of(json::parse(read_file(releases() / "latest.json")));
  const auto before = tree_hash(root_);
  // The parent folder becomes r-x for everybody. Unpacking and swapping create names beside the
  // install folder, so the permissions of the parent decide, not those of the program's own files.
  fs::permissions(root_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir_.path, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(dir_.path / "apps", fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  // The group is changed before the user, because after setuid the process may no longer change
  // its group. A failure there answers 2, which no code_number gives.
  const int status = in_child([&] {
    // As root, permissions bind only once the process is somebody else.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 2;
    auto r = download_and_install(settings_, m, {});
    return r ? 0 : code_number(r.error().code);
  });
  EXPECT_EQ(status, code_number(UpdateCode::not_writable));
  // Write permission comes back so that what lies in the folder can be deleted again.
  fs::permissions(root_.parent_path(), fs::perms::owner_all);
  EXPECT_EQ(tree_hash(root_), before);
}

TEST_F(Updates, CopiesOfThePackageManagerOrElsewhereAreNotReplaced) {
  const auto m = manifest_of(publish({}));
  const auto before = tree_hash(root_);
  // A copy without the install mark (a build tree, a copied program).
  fs::remove(root_ / ".quorella-install");
  auto r = download_and_install(settings_, m, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, UpdateCode::not_installable);
  // The mark gets its text back exactly, or the hash at the end would differ from `before`.
  write_file(root_ / ".quorella-install", "quorella\n");
  // The package database names the program.
  write_file(dir_.path / "dpkg-owned", (root_ / "bin/quorella").string() + "\n");
  // The check still offers the new version, marked with who manages the copy, so the user can be
  // told about it; the install step is the one that refuses.
  auto offer = check_for_update(settings_);
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->kind, InstallKind::package_manager);
  r = download_and_install(settings_, m, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, UpdateCode::package_managed);
  EXPECT_NE(r.error().text.find("0.2.0"), std::string::npos);
  EXPECT_EQ(tree_hash(root_), before);
  // The query program named here does not exist, so the path alone decides: under /usr a program
  // counts as the package manager's, except under /usr/local.
  EXPECT_EQ(locate_installation("/usr/bin/quorella", dir_.path / "nothing").kind, InstallKind::package_manager);
  EXPECT_EQ(locate_installation("/usr/lib/quorella/quorella-window", dir_.path / "nothing").kind, InstallKind::package_manager);
  EXPECT_EQ(locate_installation("/usr/local/bin/quorella", dir_.path / "nothing").kind, InstallKind::unmanaged);
}

// The system's own dpkg-query: a file of a package outside /usr is the package manager's, a
// pattern that matches one is not (only the exact path counts), our own folder stays ours, and
// a path that looks like options or shell syntax reaches the query as one plain argument.
TEST_F(Updates, TheSystemPackageQueryDecidesOwnership) {
  const fs::path query{kPackageQuery};
  if (!fs::exists(query)) GTEST_SKIP() << "no dpkg-query on this system";
  // If the path went through a shell, the part after the semicolon would run and leave a file
  // "pwned" in the current folder, which is looked for below.
  const fs::path odd = dir_.path / "-S; touch pwned $(id)" / "quorella";
  make_installed(odd, kRunning);
  struct Case {
    fs::path program;
    InstallKind kind;
  };
  const Case cases[] = {
      {"/etc/debian_version", InstallKind::package_manager},
      {"/etc/debian_versio*", InstallKind::unmanaged},
      {"/etc/nothing-of-any-package", InstallKind::unmanaged},
      {root_ / "bin/quorella", InstallKind::self},
      {odd / "bin/quorella", InstallKind::self},
  };
  for (const auto& c : cases) {
    // Some systems with dpkg-query lack this file, and then there is no owner to find.
    if (c.program == "/etc/debian_version" && !fs::exists(c.program)) continue;
    EXPECT_EQ(locate_installation(c.program, query).kind, c.kind) << c.program;
  }
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  // Without the query program nothing is taken for a package's.
  EXPECT_EQ(locate_installation("/etc/debian_version", dir_.path / "no-such-query").kind, InstallKind::unmanaged);
}

// SIGKILL at points of the install step: afterwards the install folder runs the old version or
// the new one, never neither, and the next start clears what the killed install left.
TEST_F(Updates, KilledDuringInstallLeavesAVersionThatRuns) {
  publish({});
  const fs::path package = releases() / "quorella-0.2.0-linux-x86_64.tar.gz";
  struct Point {
    std::string step;
    // Which occurrence of the step to stop at, counting from 1.
    int nth;
    // Up to "unpacked" the new version lies beside the old one, so the old one must run; from
    // "swapped" on it is the new one.
    const char* expected;
  } points[] = {
      {"entry", 1, "quorella 0.1.5"},    {"entry", 4, "quorella 0.1.5"}, {"unpacked", 1, "quorella 0.1.5"},
      {"swapped", 1, "quorella 0.2.0"}, {"done", 1, "quorella 0.2.0"},
  };
  for (const auto& p : points) {
    make_installed(root_, kRunning);
    const int status = in_child([&] {
      const int fd = open(package.c_str(), O_RDONLY);
      int seen = 0;
      // The callback runs inside the install, in the child. SIGKILL cannot be caught, so no
      // clean-up code gets a chance to run at that point.
      auto r = install_package(fd, root_, {}, [&](std::string_view step) {
        // Only steps with the right name are counted: for "entry" and 4, three entries pass and
        // the fourth ends the process.
        if (step == p.step && ++seen == p.nth) raise(SIGKILL);
      });
      // Reached only when the chosen step never came; the status is then 0 or 1 instead of 137,
      // and the test fails.
      return r ? 0 : 1;
    });
    EXPECT_EQ(status, 128 + SIGKILL) << p.step;
    EXPECT_EQ(installed_version(root_), p.expected) << p.step << " " << p.nth;
    // Stands for the next start. After an early kill it clears the unfinished unpacking, after a
    // late one the previous version; the program is run once more below to show that the clearing
    // did not touch it.
    confirm_started(root_);
    EXPECT_EQ(names_in(root_.parent_path()), (std::vector<std::string>{"quorella"})) << p.step;
    EXPECT_EQ(installed_version(root_), p.expected) << p.step << " " << p.nth;
  }
}

}  // namespace
