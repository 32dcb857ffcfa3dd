// quorella-shell-test: the real window shell with the test page (tests/e2e/page) and the test
// router in front of the application's router.
//   --development   development mode (as a build with QUORELLA_DEV_SERVER=ON): the page from
//                   http://localhost:1420 under the development policy
#include <string_view>
#include <vector>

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
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::string_view(argv[i]) == "--development") {
      parts.development = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  args.push_back(nullptr);
  return quorella::shell::run_app(static_cast<int>(args.size()) - 1, args.data(), parts);
}
