/*
 * Checks the three decisions taken on a call from the page: which kind of route its path names,
 * whether its caller may make it, and how the outcome becomes a status, a content type and a body.
 * Each test passes plain values in and compares what comes back, so no window or server is needed.
 * The tests share no state and can run in any order.
 */
#include "shell/bridge.hpp"

#include "audio/commands/arguments.hpp"

#include <gtest/gtest.h>

namespace quorella::shell {
namespace {

TEST(Bridge, ClassifiesRoutes) {
  // The name is what follows the prefix, without the query. An Unknown route still carries a name,
  // such as "../secret" or the whole path, so the kind must be looked at before the name is used.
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
  // "null" is a given origin, not a missing one: it is refused even though the second argument
  // alone would pass. The second argument counts only when the first is absent.
  EXPECT_FALSE(caller_allowed("null", "quorella://localhost/", false));
  EXPECT_FALSE(caller_allowed("https://evil.example", "quorella://localhost/", false));
  // The text starts with the app's origin but the host goes on, so the comparison must cover the
  // whole host.
  EXPECT_FALSE(caller_allowed("quorella://localhost.evil", "", false));
  EXPECT_FALSE(caller_allowed(std::nullopt, "quorella://localhost.evil/", false));
  EXPECT_FALSE(caller_allowed(std::nullopt, "https://evil.example/", false));
  // With neither value there is nothing to show who is calling, and the answer is no.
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
  // An empty body is not valid JSON, so a command that returns nothing answers the literal null,
  // which the page can parse.
  EXPECT_EQ(PageAnswer::from(CommandAnswer::json("")).text, "null");

  // Raw answers travel in bytes with binary set, while JSON answers use text; whoever sends the
  // page answer has to pick the field by that flag.
  auto raw = PageAnswer::from(CommandAnswer::raw({1, 2, 3}));
  EXPECT_EQ(raw.status, 200u);
  EXPECT_TRUE(raw.binary);
  EXPECT_EQ(raw.content_type, "application/octet-stream");
  EXPECT_EQ(raw.bytes, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(Bridge, RefusalsAndFailuresCarryTheirCodeAndTheTextUnchanged) {
  using audio::ErrorCode;
  struct Case {
    PageAnswer page;
    unsigned status;
    const char* body;
  };
  // The status tells the cases apart: 500 for a command that ran and failed, 400 for a call
  // refused because of its name or arguments, 403 for a caller that is not allowed.
  const Case cases[] = {
      {PageAnswer::from(CommandAnswer::failed({ErrorCode::not_found, "Esa grabación ya no está en el equipo."})), 500,
       R"({"code":"not_found","message":"Esa grabación ya no está en el equipo."})"},
      {PageAnswer::from(CommandAnswer::refused({ErrorCode::invalid_argument, "Falta el argumento «id» de read_recording."})),
       400, R"({"code":"invalid_argument","message":"Falta el argumento «id» de read_recording."})"},
      {PageAnswer::refused(audio::unknown_call("format_disk")), 400,
       R"({"code":"unknown_command","message":"No existe el comando «format_disk»."})"},
      {PageAnswer::forbidden(), 403,
       R"({"code":"forbidden","message":"Esta llamada solo se acepta desde la propia aplicación."})"},
      // Text that is not UTF-8 still makes a JSON body.
      {PageAnswer::failed({ErrorCode::io, "disco \xff"}), 500, R"({"code":"io","message":"disco \uFFFD"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.page.status, c.status) << c.body;
    EXPECT_EQ(c.page.content_type, "application/json") << c.body;
    EXPECT_FALSE(c.page.binary);
    EXPECT_EQ(nlohmann::json::parse(c.page.text), nlohmann::json::parse(c.body));
  }
}

}  // namespace
}  // namespace quorella::shell
