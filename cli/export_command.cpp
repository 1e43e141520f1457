#include <cstdio>

#include "commands.h"

namespace quorl::cli {

void declare_export(argparse::ArgumentParser& command) { (void)command; }

int run_export(const argparse::ArgumentParser& command) {
    (void)command;
    std::fprintf(stderr, "quorl export: not built yet\n");
    return kExitUsage;
}

}  // namespace quorl::cli
