#include <cstdio>

#include "commands.h"

namespace quorl::cli {

void declare_stats(argparse::ArgumentParser& command) { (void)command; }

int run_stats(const argparse::ArgumentParser& command) {
    (void)command;
    std::fprintf(stderr, "quorl stats: not built yet\n");
    return kExitUsage;
}

}  // namespace quorl::cli
