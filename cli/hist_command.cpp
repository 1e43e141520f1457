#include <cstdio>

#include "commands.h"

namespace quorl::cli {

void declare_hist(argparse::ArgumentParser& command) { (void)command; }

int run_hist(const argparse::ArgumentParser& command) {
    (void)command;
    std::fprintf(stderr, "quorl hist: not built yet\n");
    return kExitUsage;
}

}  // namespace quorl::cli
