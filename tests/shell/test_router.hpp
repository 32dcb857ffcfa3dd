// A router for tests of the bridge: a few commands of its own, everything else to the inner
// (real) router. Commands:
//   echo {...}            answers its arguments
//   bytes {size}          answers `size` raw bytes (byte i = i % 251)
//   fail {message}        fails with `message`
//   emit {count, event}   emits `count` events from another thread (payload {"n":i}), then answers null
//   note {text}           appends `text` as a line to the file named by QUORELLA_TEST_NOTES, then
//                         answers every line of it; without `text` only answers them; null when
//                         QUORELLA_TEST_NOTES is not set (tests watching the app from outside)
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "audio/commands/router.hpp"

namespace quorella::test {

class TestRouter final : public CommandRouter {
 public:
  TestRouter(EventSink& sink, std::unique_ptr<CommandRouter> inner);
  ~TestRouter() override;
  void dispatch(std::string_view command, std::string_view args_json, AnswerCallback done) override;

 private:
  EventSink& sink_;
  std::unique_ptr<CommandRouter> inner_;
  std::vector<std::thread> threads_;
};

}  // namespace quorella::test
