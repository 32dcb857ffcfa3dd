#include "test_router.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/commands/arguments.hpp"

namespace quorella::test {

TestRouter::TestRouter(EventSink& sink, std::unique_ptr<CommandRouter> inner) : sink_(sink), inner_(std::move(inner)) {}

TestRouter::~TestRouter() {
  for (auto& t : threads_) t.join();
}

void TestRouter::dispatch(std::string_view command, std::string_view args_json, AnswerCallback done) {
  static constexpr std::string_view kOwn[] = {"echo", "bytes", "fail", "emit", "note"};
  if (std::find(std::begin(kOwn), std::end(kOwn), command) == std::end(kOwn)) {
    if (inner_) return inner_->dispatch(command, args_json, std::move(done));
    return done(CommandAnswer::refused(audio::unknown_call(command)));
  }
  auto parsed = audio::parse_arguments(command, args_json);
  if (!parsed) return done(CommandAnswer::refused(std::move(parsed.error())));
  const nlohmann::ordered_json args = std::move(*parsed);
  if (command == "echo") return done(CommandAnswer::json(args.dump()));
  if (command == "bytes") {
    std::size_t size = args.value("size", std::size_t{0});
    threads_.emplace_back([size, done = std::move(done)] {
      std::vector<std::uint8_t> data(size);
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
      done(CommandAnswer::raw(std::move(data)));
    });
    return;
  }
  if (command == "fail") {
    // {"message": text, "code": one of the engine's codes (default internal)}
    auto code = audio::ErrorCode::internal;
    for (auto known : audio::ERROR_CODES) {
      if (audio::to_string(known) == args.value("code", std::string())) code = known;
    }
    return done(CommandAnswer::failed({code, args.value("message", std::string("falló"))}));
  }
  if (command == "emit") {
    int count = args.value("count", 0);
    std::string event = args.value("event", std::string("recording-tick"));
    threads_.emplace_back([this, count, event, done = std::move(done)] {
      for (int i = 0; i < count; ++i) sink_.emit(event, nlohmann::ordered_json{{"n", i}}.dump());
      done(CommandAnswer::json("null"));
    });
    return;
  }
  if (command == "note") {
    const char* file = std::getenv("QUORELLA_TEST_NOTES");
    if (!file || !*file) return done(CommandAnswer::json("null"));
    if (auto text = args.find("text"); text != args.end() && text->is_string()) {
      std::ofstream(file, std::ios::app) << text->get<std::string>() << '\n';
    }
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return done(CommandAnswer::json(lines.dump()));
  }
}

}  // namespace quorella::test
