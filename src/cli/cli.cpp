#include "cli/cli.hpp"

#include <cstdio>

namespace quorella::cli {

bool is_subcommand(int, char**) { return false; }

int main(int, char**) {
  std::fputs("quorella: la línea de órdenes todavía no está disponible\n", stderr);
  return 2;
}

}  // namespace quorella::cli
