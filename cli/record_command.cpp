#include <cstdio>

#include "commands.h"

namespace quorl::cli {

void declare_record(argparse::ArgumentParser& command) { (void)command; }

int run_record(const argparse::ArgumentParser& command) {
    (void)command;
    std::fprintf(stderr, "quorl record: not built yet\n");
    return kExitUsage;
}

}  // namespace quorl::cli
