#include "shell/bridge.hpp"

#include <gtest/gtest.h>

namespace quorella::shell {
namespace {

TEST(Bridge, ClassifiesRoutes) {
  struct Case {
    const char* path;
    Route::Kind kind;
    const char* name;
  } cases[] = {
      {"/", Route::Kind::Page, "/"},
      {"/assets/index.js", Route::Kind::Page, "/assets/index.js"},
      {"/__ipc/start_recording", Route::Kind::Command, "start_recording"},
      {"/__ipc/read_recording?x=1", Route::Kind::Command, "read_recording"},
      {"/__shell/app_info", Route::Kind::Shell, "app_info"},
      {"/__ipc/", Route::Kind::Unknown, ""},
      {"/__ipc/../secret", Route::Kind::Unknown, "../secret"},
      {"/__ipc/a/b", Route::Kind::Unknown, "a/b"},
      {"/__shell/Open", Route::Kind::Unknown, "Open"},
      {"/__other/x", Route::Kind::Unknown, "/__other/x"},
  };
  for (auto& c : cases) {
    Route r = classify(c.path);
    EXPECT_EQ(r.kind, c.kind) << c.path;
    EXPECT_EQ(r.name, c.name) << c.path;
  }
}

TEST(Bridge, OnlyTheAppOriginMayCall) {
  EXPECT_TRUE(caller_allowed("quorella://localhost", "", false));
  EXPECT_TRUE(caller_allowed(std::nullopt, "quorella://localhost/index.html", false));
  EXPECT_TRUE(caller_allowed(std::nullopt, "quorella://localhost", false));
  EXPECT_FALSE(caller_allowed("null", "quorella://localhost/", false));
  EXPECT_FALSE(caller_allowed("https://evil.example", "quorella://localhost/", false));
  EXPECT_FALSE(caller_allowed("quorella://localhost.evil", "", false));
  EXPECT_FALSE(caller_allowed(std::nullopt, "quorella://localhost.evil/", false));
  EXPECT_FALSE(caller_allowed(std::nullopt, "https://evil.example/", false));
  EXPECT_FALSE(caller_allowed(std::nullopt, "", false));
  // The dev server only in development builds.
  EXPECT_FALSE(caller_allowed("http://localhost:1420", "", false));
  EXPECT_TRUE(caller_allowed("http://localhost:1420", "", true));
}

TEST(Bridge, MapsCommandAnswersToPageAnswers) {
  auto json = PageAnswer::from(CommandAnswer::json(R"({"a":1})"));
  EXPECT_EQ(json.status, 200u);
  EXPECT_EQ(json.content_type, "application/json");
  EXPECT_EQ(json.text, R"({"a":1})");
  EXPECT_EQ(PageAnswer::from(CommandAnswer::json("")).text, "null");

  auto raw = PageAnswer::from(CommandAnswer::raw({1, 2, 3}));
  EXPECT_EQ(raw.status, 200u);
  EXPECT_TRUE(raw.binary);
  EXPECT_EQ(raw.content_type, "application/octet-stream");
  EXPECT_EQ(raw.bytes, (std::vector<std::uint8_t>{1, 2, 3}));

  auto failed = PageAnswer::from(CommandAnswer::failed({audio::ErrorCode::not_found, "Esa grabación ya no está en el equipo."}));
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(failed.text, "Esa grabación ya no está en el equipo.");

  auto refused = PageAnswer::from(CommandAnswer::refused({audio::ErrorCode::invalid_argument, "Falta el argumento «id»."}));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(PageAnswer::forbidden().status, 403u);
}

TEST(Bridge, ArgumentsMustBeAJsonObject) {
  EXPECT_FALSE(parse_args("").refusal);
  EXPECT_TRUE(parse_args("").value.is_object());
  EXPECT_FALSE(parse_args(R"({"id":"a-1"})").refusal);
  for (const char* bad : {"[]", "null", "\"x\"", "{", "12"}) {
    auto args = parse_args(bad);
    ASSERT_TRUE(args.refusal) << bad;
    EXPECT_EQ(args.refusal->status, 400u);
  }
}

TEST(Bridge, ArgumentReadersNameTheArgument) {
  auto args = nlohmann::json::parse(R"({"url":"https://a.b","n":1,"none":null})");
  EXPECT_EQ(string_arg(args, "url").value, "https://a.b");
  auto missing = string_arg(args, "id");
  ASSERT_TRUE(missing.refusal);
  EXPECT_NE(missing.refusal->text.find("«id»"), std::string::npos);
  ASSERT_TRUE(string_arg(args, "n").refusal);
  EXPECT_FALSE(optional_string_arg(args, "none").value);
  EXPECT_FALSE(optional_string_arg(args, "none").refusal);
  EXPECT_TRUE(optional_string_arg(args, "n").refusal);
}

}  // namespace
}  // namespace quorella::shell
