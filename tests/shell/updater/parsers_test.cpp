// The updater's parsers and checks on their own: versions, manifests, minisign keys and
// signatures (made by the real minisign program), and malformed or mutated input of each.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "shell/updater/manifest.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/semver.hpp"
#include "support.hpp"

namespace {

using namespace quorella::updater;
using namespace updater_test;

// The list is in ascending precedence, so comparing two entries must give the same ordering as
// comparing their indices. The double loop covers both directions of each pair and each version
// against itself, so an ordering that is not symmetric fails too.
TEST(SemVer, PrecedenceInOrder) {
  // Neighbours each pin down a rule: a numeric identifier ranks below a word ("0.3.7" before
  // "alpha"), a shorter list ranks below its extension ("alpha" before "alpha.1"), and numeric
  // parts compare as numbers ("beta.2" before "beta.11"). The last major has 20 digits and exceeds
  // an unsigned 64-bit integer, so it must be compared without being squeezed into one.
  const std::vector<std::string> ascending = {
      "0.9.9",          "1.0.0-0.3.7",    "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2",   "1.0.0-beta.11",  "1.0.0-rc.1",    "1.0.0",         "1.0.1",            "1.1.0",
      "1.10.0",         "2.0.0",          "10.0.0",        "99999999999999999999.0.0",
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      auto a = parse_semver(ascending[i]);
      auto b = parse_semver(ascending[j]);
      ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
      EXPECT_EQ(compare(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata does not count.
  EXPECT_EQ(compare(*parse_semver("1.2.3+linux.7"), *parse_semver("1.2.3")), std::strong_ordering::equal);
  // Newer means strictly greater precedence, so a candidate that differs only in build metadata is
  // no update.
  EXPECT_FALSE(is_newer("1.2.3+build.2", "1.2.3"));
  EXPECT_TRUE(is_newer("0.2.0-rc.1", "0.1.5"));
  EXPECT_FALSE(is_newer("0.1.5-rc.1", "0.1.5"));
  // An unreadable candidate answers false instead of failing, so it can never count as an update.
  EXPECT_FALSE(is_newer("not.a.version", "0.1.5"));
}

TEST(SemVer, RefusesMalformed) {
  // The near misses include leading zeros in the core and in a numeric pre-release part, empty
  // identifiers, characters outside ASCII letters, digits and hyphen, and surrounding whitespace,
  // which must be refused and not trimmed.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", "1.2.3-", "1.2.3-01",
                          "1.2.3-a..b", "1.2.3+", "1.2.3+a..b", "1.2.3-é", " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.-3",
                          "1.2.3\n", "1..3", "a.b.c", "1.2.3-beta_1"}) {
    EXPECT_FALSE(parse_semver(bad)) << '"' << bad << '"';
  }
  EXPECT_FALSE(parse_semver(std::string(300, '1')));
}

// Order is preference. The first manifest below offers both keys and must yield the "-tar" package
// although it is listed second; the next one lacks it and falls back to the plain key.
const std::vector<std::string> kKeys = {"linux-x86_64-tar", "linux-x86_64"};

TEST(Manifest, TakesThePackageForThisPlatform) {
  struct Case {
    const char* json;
    const char* url;
  } cases[] = {
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://h/b.tar.gz","signature":"S2"},
          "linux-x86_64-tar":{"url":"https://h/a.tar.gz","signature":"S1"}}})", "https://h/a.tar.gz"},
      {R"({"version":"0.2.0","platforms":{"darwin-x86_64-app":{"url":"https://h/m.tar.gz","signature":"S"},
          "linux-x86_64":{"url":"https://h/b.tar.gz","signature":"S2"}}})", "https://h/b.tar.gz"},
      {R"({"version":"0.2.0","notes":"  Mejoras\n","pub_date":"2026-12-01T00:00:00Z","url":"http://127.0.0.1:9/c.tar.gz","signature":"S"})",
       "http://127.0.0.1:9/c.tar.gz"},
  };
  // The third case has no platforms object: url and signature sit at the top level and are taken
  // whatever the platform keys are.
  for (auto& c : cases) {
    auto m = parse_manifest(c.json, kKeys);
    ASSERT_TRUE(m) << c.json << " " << m.error();
    EXPECT_EQ(m->version, "0.2.0");
    EXPECT_EQ(m->url, c.url);
  }
  // Notes must come through untouched, with leading spaces and the final newline kept.
  auto flat = parse_manifest(cases[2].json, kKeys);
  EXPECT_EQ(flat->notes, "  Mejoras\n");
  EXPECT_EQ(flat->pub_date, "2026-12-01T00:00:00Z");
  // The query and fragment are dropped before the last path segment is taken. A URL without a file
  // name gives an empty string, and the manifest test below expects such a URL to be refused.
  EXPECT_EQ(url_file_name("https://h/a/b/quorella-0.2.0.tar.gz?x=1#y"), "quorella-0.2.0.tar.gz");
  EXPECT_EQ(url_file_name("https://h/"), "");
  EXPECT_EQ(url_file_name("https://h"), "");
}

TEST(Manifest, RefusesWhatItCannotRead) {
  // The two codes separate a manifest that cannot be used at all from a readable one with nothing
  // for this platform. An empty platforms object is no_package, while a platforms array, or a
  // matching entry that lacks its signature, is bad_manifest.
  struct Case {
    std::string json;
    UpdateCode code;
  } cases[] = {
      {"", UpdateCode::bad_manifest},
      {"<html>not json</html>", UpdateCode::bad_manifest},
      {"[1,2]", UpdateCode::bad_manifest},
      {R"({"version":"0.2.0","platforms":)", UpdateCode::bad_manifest},
      {R"({"platforms":{"linux-x86_64":{"url":"https://h/a.tar.gz","signature":"S"}}})", UpdateCode::bad_manifest},
      {R"({"version":2,"url":"https://h/a.tar.gz","signature":"S"})", UpdateCode::bad_manifest},
      {R"({"version":"v0.2","url":"https://h/a.tar.gz","signature":"S"})", UpdateCode::bad_manifest},
      {R"({"version":"0.2.0","notes":7,"url":"https://h/a.tar.gz","signature":"S"})", UpdateCode::bad_manifest},
      {R"({"version":"0.2.0"})", UpdateCode::bad_manifest},
      {R"({"version":"0.2.0","url":"https://h/a.tar.gz"})", UpdateCode::bad_manifest},
      {R"({"version":"0.2.0","signature":"S"})", UpdateCode::bad_manifest},
      {R"({"version":"0.2.0","url":"file:///etc/passwd","signature":"S"})", UpdateCode::bad_manifest},
      {R"({"version":"0.2.0","url":"https://h/","signature":"S"})", UpdateCode::bad_manifest},
      {R"({"version":"0.2.0","url":"https://h/a.tar.gz","signature":""})", UpdateCode::bad_manifest},
      {R"({"version":"0.2.0","platforms":[]})", UpdateCode::bad_manifest},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":"https://h/a.tar.gz"}})", UpdateCode::bad_manifest},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://h/a.tar.gz"}}})", UpdateCode::bad_manifest},
      {R"({"version":"0.2.0","platforms":{}})", UpdateCode::no_package},
      {R"({"version":"0.2.0","platforms":{"darwin-x86_64":{"url":"https://h/a.tar.gz","signature":"S"}}})",
       UpdateCode::no_package},
      {std::string(R"({"version":"0.2.0","url":"https://h/a.tar.gz","signature":"S","notes":")") +
           std::string(2u << 20, 'x') + "\"}",
       UpdateCode::bad_manifest},
      {std::string(100000, '[') + std::string(100000, ']'), UpdateCode::bad_manifest},
  };
  // The last two inputs are valid JSON syntax. One carries 2,097,152 bytes of notes beside
  // otherwise good fields, so only its size can refuse it; the other nests 100,000 arrays, which
  // must end in an error and not in an exhausted stack.
  for (auto& c : cases) {
    auto m = parse_manifest(c.json, kKeys);
    // Only the first 120 characters are printed, since the large cases would flood the output.
    ASSERT_FALSE(m) << c.json.substr(0, 120);
    EXPECT_EQ(m.error().code, c.code) << c.json.substr(0, 120);
    EXPECT_FALSE(m.error().text.empty());
  }
}

// Generates two key pairs and one 100,003-byte package once for the whole suite, because each key
// costs a run of an external program. The tests share them, so they must only read the package and
// alter copies of its data. Each signing writes to the same path beside the package, so a test
// works with the text returned to it and not with that file.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    key = make_key(dir->path, "release");
    other = make_key(dir->path, "other");
    file = dir->path / "quorella-0.2.0-linux-x86_64.tar.gz";
    write_file(file, std::string(100000, 'z') + "end");
  }
  // Deleting the folder object removes the files on disk; the static paths in the keys and the
  // package name nothing after this.
  static void TearDownTestSuite() { delete dir; }
  static inline TempDir* dir = nullptr;
  static inline Key key, other;
  static inline fs::path file;
};

TEST_F(Minisign, KeyInEveryConfiguredForm) {
  const std::string text = read_file(key.public_file);
  // The key line encodes 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key. That
  // makes 42 / 3 * 4 = 56 characters with no padding.
  const std::string line = text.substr(text.find('\n') + 1, 56);
  auto from_setting = parse_public_key(key.public_base64);
  ASSERT_TRUE(from_setting) << from_setting.error();
  // The setting holds the whole public key file (its comment's key id has no fixed width).
  EXPECT_EQ(key.public_base64, base64(text));
  // Accepted are the whole key file, its bare base64 line, and base64 of the whole file with a
  // trailing newline, as a pasted setting may have. All must give the same id and key.
  for (const auto& form : {text, line, key.public_base64 + "\n"}) {
    auto k = parse_public_key(form);
    ASSERT_TRUE(k) << form;
    EXPECT_EQ(k->key_id, from_setting->key_id);
    EXPECT_EQ(k->key, from_setting->key);
  }
}

TEST_F(Minisign, VerifiesBothAlgorithmsFromFileAndMemory) {
  for (bool legacy : {false, true}) {
    const auto text = sign(key, file, "version:0.2.0\tfile:x", legacy);
    auto sig = parse_signature(base64(text));
    ASSERT_TRUE(sig) << sig.error();
    // A legacy signature covers the file's bytes themselves, a prehashed one covers their hash,
    // and the parser must tell them apart from the algorithm bytes.
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "version:0.2.0\tfile:x");
    auto k = *parse_public_key(key.public_base64);
    EXPECT_TRUE(verify_bytes(k, *sig, read_file(file))) << legacy;
    const int fd = open(file.c_str(), O_RDONLY);
    // This descriptor is used again below without a seek in between, so verification must not
    // depend on where an earlier read left the file offset.
    EXPECT_TRUE(verify_file(k, *sig, fd)) << legacy;
    // A legacy signature needs the file in memory, within its limit.
    auto limited = verify_file(k, *sig, fd, 1000);
    // The package is 100,003 bytes against a limit of 1000, so the legacy form is refused, while
    // the prehashed form is not bound by the limit.
    EXPECT_EQ(bool(limited), !legacy);
    close(fd);
    // The raw signature file's text is taken as well.
    EXPECT_TRUE(parse_signature(text));
  }
}

// Each case departs from one good combination of key, signature and data, and that combination is
// verified at the end, which shows that the refusals come from the change and not from a broken
// setup.
TEST_F(Minisign, RefusesEveryTampering) {
  const auto k = *parse_public_key(key.public_base64);
  const auto data = read_file(file);
  const auto good_text = sign(key, file, "version:0.2.0\tfile:a");
  const auto good = *parse_signature(good_text);
  struct Case {
    const char* what;
    Signature sig;
    std::string data;
    PublicKey key;
    UpdateCode code;
  };
  auto flipped_data = data;
  flipped_data[500] ^= 1;
  auto comment = good;
  // The main signature does not cover the trusted comment. Only the global signature does, so this
  // case fails only if that second check is really made.
  comment.trusted_comment = "version:9.9.9\tfile:a";
  auto sig_bits = good;
  sig_bits.signature[10] ^= 1;
  auto global_bits = good;
  global_bits.global_signature[3] ^= 0x80;
  auto legacy_claim = good;
  // The signature was made over the hash; claiming the legacy form makes the check run over the
  // raw data, where it cannot match.
  legacy_claim.prehashed = false;
  auto other_key = *parse_public_key(other.public_base64);
  auto same_id_other_key = other_key;
  // The key id is only a label. With different ids the answer is key_mismatch, but once the id is
  // copied, the cryptographic check itself has to refuse.
  same_id_other_key.key_id = k.key_id;
  std::vector<Case> cases = {
      {"package changed", good, flipped_data, k, UpdateCode::bad_signature},
      {"package truncated", good, data.substr(0, data.size() - 1), k, UpdateCode::bad_signature},
      {"trusted comment changed", comment, data, k, UpdateCode::bad_signature},
      {"signature changed", sig_bits, data, k, UpdateCode::bad_signature},
      {"global signature changed", global_bits, data, k, UpdateCode::bad_signature},
      {"algorithm changed", legacy_claim, data, k, UpdateCode::bad_signature},
      {"another key", good, data, other_key, UpdateCode::key_mismatch},
      {"another key with the same id", good, data, same_id_other_key, UpdateCode::bad_signature},
  };
  for (auto& c : cases) {
    auto r = verify_bytes(c.key, c.sig, c.data);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
  }
  EXPECT_TRUE(verify_bytes(k, good, data));
}

TEST_F(Minisign, RefusesMalformedKeysAndSignatures) {
  const auto sig_text = sign(key, file, "version:0.2.0\tfile:a");
  const auto key_text = read_file(key.public_file);
  auto lines = [](const std::string& t) {
    std::vector<std::string> out;
    std::stringstream s(t);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
  };
  // A signature file has four lines: untrusted comment, signature, trusted comment, global
  // signature. The cases below replace, drop or add one at a time.
  const auto sl = lines(sig_text);
  const auto kl = lines(key_text);
  auto join = [](std::vector<std::string> v) {
    std::string out;
    for (auto& l : v) out += l + "\n";
    return out;
  };
  // Several entries are wrong in just one respect. "XX" plus 72 bytes has the right length of 74
  // but an unknown algorithm, 63 bytes is one short of a global signature, and the 2000-character
  // comment is well formed but too long. The last entry shows that the base64 form needs all four
  // lines as well.
  const std::vector<std::string> bad_signatures = {
      "", "garbage", base64("garbage"), join({sl[0], sl[1], sl[2]}), join({sl[0], sl[1], sl[2], sl[3], "extra"}),
      join({"comment: x", sl[1], sl[2], sl[3]}), join({sl[0], sl[1].substr(4), sl[2], sl[3]}),
      join({sl[0], "RUQ" + sl[1].substr(3, 90), sl[2], sl[3]}), join({sl[0], base64("XX" + std::string(72, 'a')), sl[2], sl[3]}),
      join({sl[0], sl[1], "untrusted comment: x", sl[3]}), join({sl[0], sl[1], sl[2], base64(std::string(63, 'a'))}),
      join({sl[0], sl[1], sl[2], sl[3] + "!"}), join({sl[0], sl[1], "trusted comment: " + std::string(2000, 'c'), sl[3]}),
      std::string(20000, 'A'), base64(join({sl[0], sl[1]})),
  };
  for (auto& s : bad_signatures) {
    auto r = parse_signature(s);
    ASSERT_FALSE(r) << s.substr(0, 200);
    EXPECT_EQ(r.error().code, UpdateCode::bad_signature);
  }
  // Cutting the key line to 55 characters and adding "=" keeps its length at 56 but leaves 41
  // bytes. "Ed" with 39 bytes is also one short, and "ED" with 40 has the right length but names
  // an algorithm that is not valid for a key.
  const std::vector<std::string> bad_keys = {
      "", "   ", "garbage", base64("garbage"), kl[1].substr(0, 55) + "=", join({kl[0]}), join({kl[0], kl[1], kl[1]}),
      base64("untrusted comment: x\n" + base64("Ed" + std::string(39, 'k')) + "\n"),
      base64("untrusted comment: x\n" + base64("ED" + std::string(40, 'k')) + "\n"), join({"comment", kl[1]}),
      std::string(20000, 'A'),
  };
  for (auto& s : bad_keys) {
    auto r = parse_public_key(s);
    ASSERT_FALSE(r) << s.substr(0, 200);
    EXPECT_EQ(r.error().code, UpdateCode::bad_key);
  }
}

// A field starts at the beginning or after a tab or space, so "myversion:" does not answer for
// "version". A name given twice has no value, since choosing either one would be a guess, and an
// empty value counts as absent.
TEST(TrustedComment, Fields) {
  struct Case {
    const char* comment;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"timestamp:1\tfile:q.tar.gz\tversion:0.2.0", "version", "0.2.0"},
      {"timestamp:1\tfile:q.tar.gz\tversion:0.2.0", "file", "q.tar.gz"},
      {"version:0.2.0 file:q.tar.gz", "file", "q.tar.gz"},
      {"myversion:0.3.0 version:0.2.0", "version", "0.2.0"},
      {"version:0.2.0 version:0.3.0", "version", std::nullopt},
      {"timestamp:1\tfile:q.tar.gz", "version", std::nullopt},
      {"version:", "version", std::nullopt},
      {"", "version", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(comment_field(c.comment, c.name), c.value) << c.comment << " " << c.name;
}

// Mutations of valid inputs (bytes flipped, cut, repeated) never crash a parser, and whatever a
// parser accepts is well formed.
TEST_F(Minisign, MutatedInputsAreHandled) {
  const std::vector<std::string> seeds = {
      sign(key, file, "version:0.2.0\tfile:a"), base64(sign(key, file, "version:0.2.0\tfile:a", true)),
      read_file(key.public_file), key.public_base64,
      R"({"version":"0.2.0-rc.1+b","notes":"x","platforms":{"linux-x86_64":{"url":"https://h/a.tar.gz","signature":"S"}}})",
  };
  // A fixed seed repeats the same sequence of random numbers, but the keys are new in each run, so
  // the mutated texts still differ between runs.
  std::mt19937 rng(20261216);
  // With five seeds, each one is mutated in 800 of the 4000 rounds.
  for (int round = 0; round < 4000; ++round) {
    std::string s = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // A cut at position 0 empties the string; the check then stops the edits before the modulo by
    // its size would divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = static_cast<char>(rng()); break;
        // The erased length may reach past the end, as may the copied one below; std::string clips
        // both.
        case 1: s.erase(at, rng() % 8); break;
        case 2: s.insert(at, s.substr(at, rng() % 16)); break;
        case 3: s = s.substr(0, at); break;
      }
    }
    // Every mutated text goes to all four parsers whatever it started as, so each also sees input
    // meant for another.
    if (auto sig = parse_signature(s)) {
      EXPECT_LE(sig->trusted_comment.size(), 1024u);
    }
    (void)parse_public_key(s);
    if (auto m = parse_manifest(s, kKeys)) {
      EXPECT_TRUE(parse_semver(m->version));
    }
    (void)parse_semver(s);
  }
}

}  // namespace
