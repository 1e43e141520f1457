// quorl record: the recorder service as a program.
#include <cstdio>
#include <string>

#include "commands.h"
#include "core/socket.h"
#include "record_options.h"
#include "record_service.h"

namespace quorl::cli {

namespace {

// Where probes connect by default, here and in the Python module.
constexpr const char* kDefaultSocket = "/tmp/quorl_recorder";
// The defaults are kept as text because they serve twice: they are shown in the help and go
// through the same parsers as a value typed by the user.
constexpr const char* kDefaultDuration = "120";
constexpr const char* kDefaultMinFree = "1GiB";
// A longer path would be cut in the socket address, silently differing from the one given.
constexpr std::size_t kLongestSocketPath = 107;

// An option's text, or its default when it was not given. Defaults are applied here rather
// than by the argument parser, which would take an option given last without a value for one
// given with its default.
std::string option_text(const argparse::ArgumentParser& command, const char* option,
                        const char* fallback) {
    // present is empty when the option was not given, so an explicitly empty value is returned as
    // it is and does not turn into the default.
    return command.present<std::string>(option).value_or(fallback);
}

// Returns the exit status along with printing, so that a failed check in run_record can report and
// leave in one statement.
int usage_error(const std::string& option, const std::string& error) {
    std::fprintf(stderr, "quorl record: %s: %s\nRun 'quorl record --help' for its options.\n",
                 option.c_str(), error.c_str());
    return kExitUsage;
}

}  // namespace

void declare_record(argparse::ArgumentParser& command) {
    // Being a std::string, this lets the help texts below be joined with + although the other
    // pieces are literals and char pointers.
    const std::string defaults = " (default ";
    // The one option that must be given. The others declare no default value here, since
    // run_record supplies it through option_text.
    command.add_argument("--folder")
        .required()
        .metavar("DIR")
        .help("folder that receives the tick files; created with its parents if missing");
    command.add_argument("--socket")
        .metavar("PATH")
        .help("local (Unix-domain) socket that probes on this machine connect to" + defaults +
              kDefaultSocket + ")");
    command.add_argument("--tcp")
        .metavar("[HOST:]PORT")
        .help(
            "also accept probes over TCP. A PORT alone listens on the loopback address "
            "127.0.0.1: only this machine can connect. Other machines can connect only when a "
            "HOST is given: 0.0.0.0:PORT (every interface), an interface's address, or "
            "[::]:PORT for IPv6. There is no authentication: whoever reaches the port can send "
            "recordings. PORT 0 lets the system choose; the port is printed");
    command.add_argument("--pre").metavar("S").help(
        "blackbox mode: seconds of history kept before an overrun, at least 2" + defaults +
        kDefaultDuration + ")");
    command.add_argument("--post").metavar("S").help(
        "blackbox mode: seconds recorded after the last overrun, at least 2" + defaults +
        kDefaultDuration + ")");
    command.add_argument("--min-free")
        .metavar("SIZE")
        .help(
            "free space to keep on the folder's file system, e.g. 512M, 2G, 1GiB or a byte "
            "count; 0 never pauses. Below it every open file is finished and recording pauses "
            "(probes stay connected, what they send is dropped) until the space returns" +
            defaults + kDefaultMinFree + ")");
    command.add_epilog(
        "Probes that announce a threshold are kept in blackbox mode: only overruns and the time "
        "around them are written. Every other probe gets a tick file of its own, named "
        "<UTC start>_<process>_<thread>.tick. SIGINT (Ctrl+C), SIGTERM or SIGHUP stop the "
        "service: what has arrived is written, every open file ends with its end-of-stream "
        "mark, and the socket file is removed.");
}

// Checks the options one after the other and stops at the first bad one. The service starts only
// after all of them have passed, so a usage error has no side effects such as a created folder or
// socket.
int run_record(const argparse::ArgumentParser& command) {
    RecordSettings settings;
    std::string error;

    settings.folder = command.get<std::string>("--folder");
    // required() is satisfied by an empty argument, as in --folder "", so emptiness needs a check
    // of its own.
    if (settings.folder.empty()) {
        return usage_error("--folder", "give a folder");
    }
    settings.socket_path = option_text(command, "--socket", kDefaultSocket);
    if (settings.socket_path.empty()) {
        return usage_error("--socket", "give a path");
    }
    // The limit counts bytes, not characters: a path of 107 bytes passes and one of 108 is
    // refused.
    if (settings.socket_path.size() > kLongestSocketPath) {
        return usage_error("--socket", "'" + settings.socket_path + "' is longer than " +
                                           std::to_string(kLongestSocketPath) +
                                           " bytes, the most a socket address holds");
    }
    // Without --tcp the setting keeps its initial state. When the option is given, a text that
    // does not parse ends the run instead of quietly leaving TCP off.
    if (const auto tcp = command.present<std::string>("--tcp")) {
        settings.tcp = parse_tcp_address(*tcp, error);
        if (!settings.tcp) {
            return usage_error("--tcp", error);
        }
    }
    // The default takes the same route as a given value: "120" becomes 120,000,000,000
    // nanoseconds. error is written by the parser on failure and is read only then.
    const auto pre = parse_seconds(option_text(command, "--pre", kDefaultDuration), error);
    if (!pre) {
        return usage_error("--pre", error);
    }
    const auto post = parse_seconds(option_text(command, "--post", kDefaultDuration), error);
    if (!post) {
        return usage_error("--post", error);
    }
    settings.pre_duration = *pre;
    settings.post_duration = *post;
    // The default "1GiB" yields 1,073,741,824 bytes. A parsed 0 is a valid value and distinct from
    // a failed parse, which is an empty optional.
    const auto min_free =
        parse_byte_size(option_text(command, "--min-free", kDefaultMinFree), error);
    if (!min_free) {
        return usage_error("--min-free", error);
    }
    settings.min_free = *min_free;
    return run_record_service(settings);
}

}  // namespace quorl::cli
