#pragma once

#include <argparse/argparse.hpp>

// The subcommands of the `quorl` program. Each declares its arguments on the subparser it is
// given and later runs from it once the command line has been parsed; the value returned is
// the program's exit status (0 done, 1 a check that failed, 2 bad usage or unreadable input).
namespace quorl::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

void declare_record(argparse::ArgumentParser& command);
int run_record(const argparse::ArgumentParser& command);

void declare_stats(argparse::ArgumentParser& command);
int run_stats(const argparse::ArgumentParser& command);

void declare_check(argparse::ArgumentParser& command);
int run_check(const argparse::ArgumentParser& command);

void declare_hist(argparse::ArgumentParser& command);
int run_hist(const argparse::ArgumentParser& command);

void declare_export(argparse::ArgumentParser& command);
int run_export(const argparse::ArgumentParser& command);

}  // namespace quorl::cli
