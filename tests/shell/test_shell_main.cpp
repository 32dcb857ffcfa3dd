// quorella-shell-test: the real window shell with the test page (tests/e2e/page) and the test
// router in front of the application's router.
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "test_router.hpp"

namespace quorella::shell {
extern const AssetTable kTestPageAssets;
}

int main(int argc, char** argv) {
  quorella::shell::AppParts parts;
  parts.assets = &quorella::shell::kTestPageAssets;
  parts.make_router = [](quorella::EventSink& sink, quorella::SaveDialog&,
                         const std::filesystem::path&) -> std::unique_ptr<quorella::CommandRouter> {
    return std::make_unique<quorella::test::TestRouter>(sink, nullptr);
  };
  parts.web_extensions_dir = QUORELLA_WEB_EXTENSIONS_DIR;
  return quorella::shell::run_app(argc, argv, parts);
}
