#include "shell/app.hpp"

#include <cstdio>

namespace quorella::shell {

int run_app(int, char**) {
  std::fputs("error while running quorella desktop application: la ventana todavía no está disponible\n", stderr);
  return 1;
}

}  // namespace quorella::shell
