// quorl: the command line of the tool. Records probes as a service, and answers what a run
// measured: statistics with percentiles, a pass/fail gate for CI, histograms, export.
#include <argparse/argparse.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "core/version.h"

namespace {

struct Command {
    const char* name;
    const char* help;
    // Adds the options to the subcommand's parser. It runs for every command at startup, whichever
    // one is used.
    void (*declare)(argparse::ArgumentParser&);
    // Runs after parsing, with the subcommand's own parser, and its result becomes the exit status
    // of the process.
    int (*run)(const argparse::ArgumentParser&);
};

// A new command needs just a row here: parser setup, error hints and dispatch all loop over this
// table.
constexpr Command kCommands[] = {
    {"record", "Run the recorder service: one tick file per probe, or blackbox captures",
     quorl::cli::declare_record, quorl::cli::run_record},
    {"stats", "Statistics of recordings: worst case, percentiles, overruns",
     quorl::cli::declare_stats, quorl::cli::run_stats},
    {"check", "Exit 1 when a recording exceeds a limit: the gate of a CI job",
     quorl::cli::declare_check, quorl::cli::run_check},
    {"hist", "The distribution of jitter or up time as a histogram",
     quorl::cli::declare_hist, quorl::cli::run_hist},
    {"export", "A recording as CSV or as a Chrome JSON trace",
     quorl::cli::declare_export, quorl::cli::run_export},
};
constexpr std::size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

}  // namespace

int main(int argc, char** argv) {
    argparse::ArgumentParser program("quorl", quorl::version());
    program.add_description("Cycle timing of periodic real-time tasks: record, analyse, check, export.");

    // argparse keeps references to the subparsers: they live as long as the program's parser.
    std::vector<std::unique_ptr<argparse::ArgumentParser>> subparsers;
    for (const Command& command : kCommands) {
        // The parsers are held by pointer so that their addresses stay the same when the vector
        // grows. They are added in table order, which makes subparsers[i] the parser of
        // kCommands[i].
        auto& parser = *subparsers.emplace_back(
            std::make_unique<argparse::ArgumentParser>(command.name, quorl::version()));
        parser.add_description(command.help);
        command.declare(parser);
        program.add_subparser(parser);
    }

    try {
        program.parse_args(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quorl: %s\n", error.what());
        for (std::size_t i = 0; i < kCommandCount; ++i) {
            // When the error arose within a subcommand, the hint names that subcommand's help.
            // Otherwise, as with an unknown command, the loop falls through to the general hint.
            if (program.is_subcommand_used(kCommands[i].name)) {
                std::fprintf(stderr, "Run 'quorl %s --help' for its options.\n", kCommands[i].name);
                return quorl::cli::kExitUsage;
            }
        }
        std::fprintf(stderr, "Run 'quorl --help' for the commands.\n");
        return quorl::cli::kExitUsage;
    }

    for (std::size_t i = 0; i < kCommandCount; ++i) {
        if (program.is_subcommand_used(kCommands[i].name)) {
            return kCommands[i].run(*subparsers[i]);
        }
    }
    // Reached when the arguments parsed but named no command. That is a usage error, so the help
    // goes to standard error.
    std::fputs(program.help().str().c_str(), stderr);
    return quorl::cli::kExitUsage;
}
