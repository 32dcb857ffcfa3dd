// Pure pieces of quorella-local: tokens, object names, redirects, command splitting.
#include <gtest/gtest.h>

#include "auth/redirects.hpp"
#include "core/cmdline.hpp"
#include "core/crypto.hpp"
#include "core/jwt.hpp"
#include "storage/objects.hpp"

namespace ql = quorella_local;

// The signing key and the clock are plain arguments, so each refusal below comes from changing one
// of them or the token text.
TEST(Jwt, SignedTokensVerifyAndTamperingOrExpiryIsRefused) {
  ASSERT_TRUE(ql::init_crypto());
  const std::string token = ql::jwt_sign({{"sub", "u1"}, {"exp", 2000}}, "secret-key");
  // The token has exp 2000 and the last argument is the current time: 1999 is still accepted,
  // while 2000 is already too late, so the expiry instant itself counts as expired.
  auto ok = ql::jwt_verify(token, "secret-key", 1999);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["sub"], "u1");
  EXPECT_EQ(ql::jwt_verify(token, "secret-key", 2000).error(), "token is expired");
  // Time 1000 is well before exp, which leaves the wrong key as the only reason to refuse.
  EXPECT_EQ(ql::jwt_verify(token, "other-key", 1000).error(), "signature is invalid");
  std::string tampered = token;
  // Two places after the first dot is the second character of the payload. A JSON object's
  // base64url text starts with "eyJ", so flipping the lowest bit turns y into x: still a legal
  // character, but no longer the signed text.
  tampered[tampered.find('.') + 2] ^= 1;
  EXPECT_FALSE(ql::jwt_verify(tampered, "secret-key", 1000));
  // The last two: a header whose "alg" is a number or null.
  for (const char* bad : {"", "a.b", "a.b.c.d", "..", "eyJhbGciOiJub25lIn0.e30.", "eyJhbGciOjF9.e30.AA",
                          "eyJhbGciOm51bGx9.e30.AA"})
    EXPECT_FALSE(ql::jwt_verify(bad, "secret-key", 1000)) << bad;
}

TEST(ObjectNames, OnlyPlainRelativeNamesPass) {
  // Two dots inside a longer segment, as in a..b/c, are ordinary characters; a segment that is
  // exactly "." or ".." is refused below.
  for (const char* good : {"audio-temp/u/1-a.mp3", "a", "a/b c/ñ.mp3", "a..b/c"})
    EXPECT_TRUE(ql::valid_object_name(good)) << good;
  for (const char* bad : {"", "/etc/passwd", "a/../b", "..", "./a", "a/./b", "a//b", "a/", "a\\b",
                          "a\nb", "a\x7f"})
    EXPECT_FALSE(ql::valid_object_name(bad)) << bad;
  EXPECT_FALSE(ql::valid_object_name(std::string(1025, 'a')));
  // The explicit length 3 keeps the zero byte and what follows it. Built from the literal alone,
  // the string would stop at "a", which is a good name.
  EXPECT_FALSE(ql::valid_object_name(std::string("a\0b", 3)));
}

TEST(Redirects, OnlyTheAppAndTheWebCallbackAreAllowed) {
  ql::SystemClock clock;
  ql::Config cfg;
  cfg.site_url = "http://127.0.0.1:3000";
  auto db = ql::Db::open(":memory:");
  ql::Ctx ctx{cfg, clock, *db, "s", "l"};
  const std::string fallback = "http://127.0.0.1:3000/auth/callback";
  struct Case { const char* url; bool ok; };
  // The refused entries are near misses: callbackx shows that matching a prefix of the path is not
  // enough, and 3000.evil.example that the site address must not run on into a longer one.
  for (auto c : {Case{"quorella-desktop://auth/callback", true},
                 Case{"quorella-desktop://auth/callback?x=1", true},
                 Case{"http://127.0.0.1:3000/auth/callback?next=/auth/update-password", true},
                 Case{"http://127.0.0.1:3000/auth/callbackx", false},
                 Case{"http://127.0.0.1:3000.evil.example/auth/callback", false},
                 Case{"https://evil.example/auth/callback", false},
                 Case{"quorella-desktop://auth/callback#frag", false},
                 Case{"", false}}) {
    EXPECT_EQ(ql::is_allowed_redirect(ctx, c.url), c.ok) << c.url;
    // An accepted URL comes back unchanged, query included; a refused or empty one is replaced by
    // the site's own callback, so the caller gets a usable address either way.
    EXPECT_EQ(ql::allowed_redirect(ctx, c.url), c.ok ? std::string(c.url) : fallback) << c.url;
  }
}

TEST(CommandLine, SplitsLikeAShellWithoutRunningOne) {
  auto v = ql::split_command(R"(whisper --model 'base es' "a \"b\"" c\ d {wav})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<std::string>{"whisper", "--model", "base es", "a \"b\"", "c d", "{wav}"}));
  // Shell syntax has no meaning here: the text is cut at blanks only, giving six arguments, with
  // "$(rm" and ";" as plain words.
  EXPECT_EQ(*ql::split_command("echo $(rm -rf /) ; ls"),
            (std::vector<std::string>{"echo", "$(rm", "-rf", "/)", ";", "ls"}));
  // An unclosed quote gives no result at all, rather than a partial list of arguments.
  EXPECT_FALSE(ql::split_command("a 'open"));
}
