#include <cstdio>

#include "commands.h"

namespace quorl::cli {

void declare_check(argparse::ArgumentParser& command) { (void)command; }

int run_check(const argparse::ArgumentParser& command) {
    (void)command;
    std::fprintf(stderr, "quorl check: not built yet\n");
    return kExitUsage;
}

}  // namespace quorl::cli
