// The Python module `quorl`: the probe, the parser, the listeners and the recorder. A thin
// layer: each method converts its arguments, calls the native operation and converts the
// result. Every call runs under the interpreter lock, except while a probe waits for a recorder
// that has fallen behind (see interruptible_endpoint.h).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/variant.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "analysis/linear_histogram.h"
#include "analysis/log_histogram.h"
#include "analysis/recording_stats.h"
#include "core/file.h"
#include "core/listener.h"
#include "core/parser.h"
#include "core/probe.h"
#include "core/recorder.h"
#include "core/socket.h"
#include "core/version.h"
#include "duration_caster.h"
#include "interruptible_endpoint.h"
#include "list_binding.h"

namespace nb = nanobind;
using namespace nb::literals;
using std::chrono::nanoseconds;

namespace {

// Both Probe.init and LocalListener take this as their default, so a probe and a listener that are
// each made without a path meet at the same socket file. Changing it for one side alone would
// leave the defaults unable to find each other.
constexpr const char* kDefaultListeningPath = "/tmp/quorl_recorder";

constexpr const char* kProbeDoc = R"(Records the start and end of every cycle of a periodic task.

Ticks are buffered and sent to the recorder in batches, without waiting. Only when the
recorder falls behind by the whole buffer does logging wait for it; the wait releases the
interpreter lock and is interrupted by signals. A KeyboardInterrupt raised there leaves every
tick logged so far in the buffer, the interrupted one included: the stream stays whole, and
``close()`` (or further logging) sends it on. A probe belongs to one thread at a time.)";

// A period of 0 is a stream that declared none.
std::optional<nanoseconds> as_optional(nanoseconds period) {
    // A zero count cannot be told from a missing declaration, so Parser.period hands Python None
    // for both and never a timedelta of 0.
    return period.count() == 0 ? std::nullopt : std::optional<nanoseconds>(period);
}

// Names cross as NUL-terminated text: an embedded NUL ends the name.
std::string_view c_text(const std::string& text) { return std::string_view(text.c_str()); }

// The period as Python gives it: milliseconds as an int or a float (0.5 for a 2 kHz loop), or
// a timedelta; the stream carries whole nanoseconds.
using PeriodArgument = std::variant<std::int64_t, double, nanoseconds>;

// Turns whichever alternative the variant holds into nanoseconds. Each numeric branch tests its
// range before it converts and leaves the value at -1 when the test fails, so one check at the end
// refuses them all. The int 2 gives 2'000'000 ns, the float 0.5 gives 500'000 ns, and 0 passes as
// a period that is not declared.
nanoseconds period_from(const PeriodArgument& period) {
    // What 64-bit nanoseconds hold, with room.
    constexpr std::int64_t kLargestWholeMs = 9'200'000'000'000;
    // 9.2e12 ms times 1e6 is 9.2e18 ns, which stays below the largest signed 64-bit count of about
    // 9.223e18. The integer limit above is the same bound, so ints and floats are refused at the
    // same point.
    constexpr double kLargestMs = 9.2e12;
    // The value -1 means refused. No accepted period can produce it, because negative ones are
    // turned away at the end as well.
    nanoseconds ns{-1};
    if (const auto* whole = std::get_if<std::int64_t>(&period)) {
        // The bounds come before the multiplication because signed overflow is undefined: the
        // product is computed only for a value already known to fit.
        ns = *whole >= 0 && *whole <= kLargestWholeMs ? nanoseconds{*whole * 1'000'000} : ns;
    } else if (const auto* ms = std::get_if<double>(&period)) {
        // llround gives the nearest whole nanosecond, where a plain cast would cut the fraction
        // off. For an argument outside the range of its result type llround has no defined value,
        // so the comparison has to come first.
        ns = *ms >= 0.0 && *ms <= kLargestMs ? nanoseconds{std::llround(*ms * 1e6)} : ns;  // NaN fails both
    } else {
        // A timedelta arrives here already converted to nanoseconds, so only its sign is left to
        // test, and the check below does that.
        ns = std::get<nanoseconds>(period);
    }
    // This one test catches the -1 of a failed range check and a negative timedelta alike.
    // nanobind turns std::invalid_argument into Python's ValueError.
    if (ns.count() < 0) {
        throw std::invalid_argument("period_ms must be a duration of 0 or more");
    }
    return ns;
}

// The blackbox threshold as Python gives it: whole nanoseconds as an int (any unsigned 64-bit
// value, sent as the stream's signed word), or a timedelta. A float is refused: read as seconds
// or as nanoseconds, it would mean the wrong thing to half of its callers.
nanoseconds threshold_from(nb::handle threshold) {
    // The int case comes first and is settled without importing datetime. A Python float is not an
    // int to PyLong_Check, so it falls through both tests to the TypeError at the end.
    if (PyLong_Check(threshold.ptr())) {
        const unsigned long long ns = PyLong_AsUnsignedLongLong(threshold.ptr());
        // The value 2**64 - 1 is a valid threshold and also what PyLong_AsUnsignedLongLong returns
        // on failure. Only the pending Python error tells the two apart; a negative int and one of
        // 2**64 or more both set it.
        if (ns == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            // The pending OverflowError is dropped so that the caller sees just the TypeError
            // thrown next, with its own wording.
            PyErr_Clear();
            throw nb::type_error("threshold_ns: an int threshold is 0 to 2**64 - 1 nanoseconds");
        }
        // The cast keeps the 64 bits and changes how they read: 2'000'000 stays 2'000'000, while
        // 2**63 becomes -2**63 and 2**64 - 1 becomes -1. A negative count is therefore a
        // legitimate result of this branch, which is why the sign test sits in the timedelta
        // branch alone.
        return nanoseconds{static_cast<std::int64_t>(ns)};
    }
    // The type is tested before the conversion because the duration arguments of this module also
    // take float seconds. Trying the cast straight away could let a float through that this
    // function promises to refuse.
    if (nb::isinstance(threshold, nb::module_::import_("datetime").attr("timedelta"))) {
        nanoseconds ns{};
        // try_cast reports failure by returning false instead of throwing, which leaves room for a
        // message that names the argument.
        if (!nb::try_cast(threshold, ns)) {
            throw nb::value_error("threshold_ns: the timedelta is too long for 64-bit nanoseconds");
        }
        // Without this test a negative timedelta would turn into the same signed word as a very
        // large unsigned int threshold, and the two could not be told apart in the stream.
        if (ns.count() < 0) {
            throw nb::value_error("threshold_ns: the threshold must not be negative");
        }
        return ns;
    }
    throw nb::type_error("threshold_ns must be whole nanoseconds (an int) or a datetime.timedelta");
}

// The socket stays blocking, so that a full buffer makes the probe wait rather than leave
// cycles out; the wrapper makes that wait release the interpreter and answer Ctrl+C.
// Without a start the probe's stream starts at the call: the time a user expects in its header,
// its file name and the first x of its curves.
void connect_probe(quorl::Probe& probe, const std::string& process, const std::string& task,
                   const PeriodArgument& period_ms, std::int32_t priority, std::optional<nanoseconds> start,
                   nanoseconds max_batch_age, std::unique_ptr<quorl::AbstractIO> socket,
                   const char* failure) {
    const nanoseconds period = period_from(period_ms);  // before connecting: a bad one raises first
    // The clock is read before the connection is opened. Tick times are relative to this start, so
    // the time spent connecting shows up in the offset of the first tick and does not shift the
    // start itself. value_or evaluates its argument even when a start was given, and the reading
    // is then thrown away.
    const nanoseconds started = start.value_or(quorl::since_epoch());
    // Like the period, this is refused before the socket is opened, so a bad argument makes no
    // connection that the recorder would see come and go.
    if (max_batch_age.count() < 0) {
        throw std::invalid_argument("max_batch_age must not be negative");
    }
    // The endpoint takes over the socket and is held by a local pointer until the connection
    // stands. If opening fails, the throw destroys both.
    auto endpoint = std::make_unique<quorl::python::InterruptibleEndpoint>(std::move(socket));
    // A non-zero error code means that the connection failed. probe.init is then not reached, so
    // the probe keeps whatever state it had before the call. The code itself is not reported; the
    // caller gets the fixed text passed in as failure.
    if (endpoint->open(quorl::access::ReadWrite)) {
        throw std::runtime_error(failure);
    }
    // The last step, reached once every argument has been accepted and the connection is open. The
    // two names are views into the caller's strings, which live until this call returns; a name
    // such as "cam\0era" is passed as "cam". From here on the probe owns the endpoint.
    probe.init(c_text(process), c_text(task), started, period, priority,
               std::move(endpoint), max_batch_age);
}

// The two coordinates of a series as read-only float64 memoryviews over the points themselves:
// x and y interleave, so each view steps over two values, and both keep the points alive. A
// sequence for plain Python, and a buffer that numpy and friends take without copying.
nb::tuple series_views(std::vector<quorl::Point>&& points) {
    // The views below walk over the points as if they were one array of doubles. That holds only
    // if a point is exactly two doubles with y straight after x; padding or a third field would
    // make the stride of 2 land on wrong values, so such a change stops the build.
    static_assert(sizeof(quorl::Point) == 2 * sizeof(double) &&
                  offsetof(quorl::Point, y) == sizeof(double));
    // The vector moves to the heap because the views outlive this call. Moving it hands over its
    // buffer, so no points are copied, however long the series is.
    auto owned = std::make_unique<std::vector<quorl::Point>>(std::move(points));
    // This reference stays valid after the release below, because release gives up the pointer
    // without destroying the vector.
    const std::vector<quorl::Point>& kept = *owned;
    // The capsule is made while the unique_ptr still owns the vector, so the points are freed even
    // if creating the capsule throws. Its deleter runs when the last Python reference to it goes,
    // that is, after both views are gone.
    nb::capsule owner(owned.get(),
                      [](void* p) noexcept { delete static_cast<std::vector<quorl::Point>*>(p); });
    static_cast<void>(owned.release());  // the capsule owns it from here
    using View = nb::ndarray<nb::memview, const double, nb::ndim<1>>;
    // Calling front() on an empty vector is undefined. An empty series therefore gets a null
    // pointer, which goes with the length 0 and is not read.
    const double* x = kept.empty() ? nullptr : &kept.front().x;
    const double* y = kept.empty() ? nullptr : &kept.front().y;
    // The stride counts doubles, not bytes. Three points lie in memory as x0 y0 x1 y1 x2 y2: the
    // first view starts at x0 and reads x0, x1, x2, the second starts at y0 and reads y0, y1, y2.
    // Both name the same owner, so keeping just one of them still keeps all the points. The
    // reference policy makes nanobind expose this memory instead of copying it.
    return nb::make_tuple(nb::cast(View(x, {kept.size()}, owner, {2}), nb::rv_policy::reference),
                          nb::cast(View(y, {kept.size()}, owner, {2}), nb::rv_policy::reference));
}

// The address goes into the message: a service with several listeners must tell which one
// failed, and why.
void throw_if_listen_failed(std::error_code error, const std::string& address) {
    // An error code converts to true when it holds an error, so a successful listen passes through
    // without effect. The std::runtime_error arrives in Python as RuntimeError.
    if (error) {
        throw std::runtime_error("Cannot listen on " + address + ": " + error.message());
    }
}

std::string tcp_address(const quorl::TcpListener& listener) {
    const std::string& host = listener.bind_address();
    const std::string shown = host.empty()                          ? "*"
                              : host.find(':') != std::string::npos ? "[" + host + "]"
                                                                    : host;
    return shown + ":" + std::to_string(listener.port());
}

// A tick file for reading. Opened without blocking, so that a FIFO with no writer cannot hang
// the interpreter (on a regular file the flag changes nothing), and refused unless it is a
// regular file: a device or a FIFO can deliver words without end, each taken for a tick.
std::unique_ptr<quorl::File> open_tick_file(const std::string& path) {
    // The file is held by a unique_ptr from the start, so each of the throws below also disposes
    // of it, and the caller receives either a regular file that is open or an exception.
    auto file = std::make_unique<quorl::File>(path);
    if (const std::error_code error = file->open(quorl::access::Read | quorl::access::NonBlocking)) {
        throw std::runtime_error("Cannot open " + path + ": " + error.message());
    }
    // The check asks the open descriptor and not the path. It thus concerns the very file that
    // will be read, even if the path comes to name something else in between.
    struct stat info {};
    if (::fstat(file->fd(), &info) != 0) {
        throw std::runtime_error("Cannot read " + path + ": " + quorl::from_errno(errno).message());
    }
    // Symbolic links were already followed by the open, so a link to a regular file passes. A
    // directory, which POSIX allows to be opened for reading, is turned away here.
    if (!S_ISREG(info.st_mode)) {
        throw std::runtime_error("Cannot read " + path + ": not a regular file");
    }
    return file;
}

// A series from Python: any iterable of numbers, in nanoseconds; floats are rounded to the
// nearest nanosecond.
std::vector<std::int64_t> series_values(nb::handle values) {
    std::vector<std::int64_t> series;
    // The length serves only to reserve memory. A generator has none and simply makes the vector
    // grow; how many values are taken is decided by the iteration below in both cases.
    if (nb::hasattr(values, "__len__")) {
        series.reserve(nb::len(values));
    }
    // The iteration consumes its source, so a generator passed from Python is used up afterwards.
    // A value that is refused part of the way through discards the whole series.
    for (nb::handle item : nb::iter(values)) {
        // Floats are tested for by type so that they get rounded. Subclasses count too, which
        // includes numpy.float64.
        if (PyFloat_Check(item.ptr())) {
            const double value = PyFloat_AsDouble(item.ptr());
            // The condition is written as a negated range so that NaN, for which every comparison
            // is false, is refused together with the infinities. The bounds lie just inside the
            // signed 64-bit range, so the llround below cannot overflow.
            if (!(value >= -9.2e18 && value <= 9.2e18)) {
                throw nb::value_error("values must be finite numbers of nanoseconds");
            }
            // llround rounds halves away from zero: 1.5 becomes 2, 2.5 becomes 3 and -1.5 becomes
            // -2. Python's own round would give 2 for 2.5.
            series.push_back(static_cast<std::int64_t>(std::llround(value)));
        } else {
            // Everything that is not a float has to convert to a signed 64-bit integer. The cast
            // throws when it does not, as for a string or an int of 2**63, and the exception ends
            // the call.
            series.push_back(nb::cast<std::int64_t>(item));
        }
    }
    return series;
}

// An absent value becomes None and not 0, so that Python can tell a figure that does not exist
// from one that is zero.
nb::object optional_int(const std::optional<std::int64_t>& value) {
    return value ? nb::cast(*value) : nb::none();
}

// The keys are the same whether or not the series holds values, so callers can look up any of them
// without testing for its presence. In an empty series the figures are None and the count is 0.
nb::dict series_dict(const quorl::SeriesSummary& series) {
    nb::dict figures;
    const bool some = series.count > 0;
    // The lambda is generic because the figures differ in type, and nb::cast picks the Python type
    // for each. Whether there are values is decided once above, so the figures are either all
    // given or all None.
    auto put = [&](const char* key, auto value) { figures[key] = some ? nb::cast(value) : nb::none(); };
    put("min", series.min);
    put("mean", series.mean);
    put("max", series.max);
    put("max_at_ns", series.max_at);
    put("stddev", series.stddev);
    // The two arrays are read in parallel: entry i of the names labels entry i of the values.
    // Reordering one without the other would put figures under the wrong keys without any error.
    for (std::size_t i = 0; i < quorl::kSummaryPercentiles.size(); ++i) {
        put(quorl::kSummaryPercentileNames[i], series.percentiles[i]);
    }
    // The count does not go through put, since 0 is its true value for an empty series and must
    // not turn into None.
    figures["count"] = series.count;
    return figures;
}

// The figures of `quorl stats --json` for one recording, with the same keys.
nb::dict recording_dict(const quorl::RecordingStats& stats) {
    // Builds the nested result: plain figures at the top level, one dictionary for each of the two
    // series, and one for the cycles over the limit. It creates Python objects throughout, so it
    // must run with the interpreter lock held; stats calls it only after taking the lock back.
    nb::dict recording;
    recording["path"] = stats.path;
    recording["name"] = stats.name;
    recording["process"] = stats.process;
    recording["thread"] = stats.thread;
    recording["start_ns"] = stats.start_ns;
    recording["duration_ns"] = stats.duration_ns;
    recording["period_ns"] = optional_int(stats.period_ns);
    // The priority is handled in place because optional_int takes an optional 64-bit integer only.
    // The two counts under "over" are written out in the same way.
    recording["priority"] = stats.priority ? nb::cast(*stats.priority) : nb::none();
    recording["cycles"] = stats.cycles;
    recording["ticks"] = stats.ticks;
    recording["jitter_ns"] = series_dict(stats.jitter);
    recording["up_ns"] = series_dict(stats.up);
    nb::dict over;
    over["margin_ns"] = optional_int(stats.over.margin_ns);
    over["limit_ns"] = optional_int(stats.over.limit_ns);
    over["count"] = stats.over.count ? nb::cast(*stats.over.count) : nb::none();
    over["threshold_ns"] = optional_int(stats.over.threshold_ns);
    over["threshold_count"] = stats.over.threshold_count ? nb::cast(*stats.over.threshold_count) : nb::none();
    recording["over"] = over;
    // The reason for the end crosses as a name and not as an enumerator's number, so Python code
    // does not depend on the order of the C++ enumeration.
    recording["end"] = quorl::stream_end_name(stats.stop.end);
    recording["end_position"] = stats.stop.position;
    return recording;
}

// One body serves both kinds of listener, since all it needs is an accept with this argument. It
// is instantiated for each of them where the recorder's methods are bound.
template <typename Listener>
void accept_client(quorl::Recorder& recorder, Listener& listener) {
    // A null result means that there is no connection to hand over. The call then returns without
    // raising, and it returns None in either case, so the Python caller is not told whether a
    // client was added.
    if (auto socket = listener.accept(quorl::access::NonBlocking)) {
        recorder.add_client(std::move(socket));
    }
}

}  // namespace

// The body runs when Python imports the module and registers the classes and functions one after
// the other. Default arguments are turned into Python objects at this point, not at each call.
NB_MODULE(quorl, m) {
    m.doc() = "Quorl bindings";
    m.attr("__version__") = quorl::version();

    // A probe used before a successful init has no endpoint: its logging methods then record
    // nothing and raise nothing, so a task keeps running when no recorder is there.
    nb::class_<quorl::Probe>(m, "Probe", kProbeDoc)
        .def(nb::init<>(),
             "A probe with no recorder yet: logging records nothing until init succeeds.")
        .def(
            "init",
            [](quorl::Probe& probe, const std::string& process, const std::string& task,
               const PeriodArgument& period_ms, std::int32_t priority,
               std::optional<nanoseconds> start, const std::string& listening_path,
               nanoseconds max_batch_age) {
                // Only the kind of socket and the failure text set this method apart from
                // init_tcp. The socket is merely constructed here; connect_probe opens it after
                // checking the other arguments.
                connect_probe(probe, process, task, period_ms, priority, start, max_batch_age,
                              std::make_unique<quorl::LocalSocket>(listening_path),
                              "Cannot connect to the recorder");
            },
            "process"_a, "task"_a, "period_ms"_a.noconvert(), "priority"_a, "start"_a = nb::none(),
            "listening_path"_a = kDefaultListeningPath, nb::kw_only(),
            "max_batch_age"_a = quorl::Probe::kDefaultMaxBatchAge,
            R"(Connects to the recorder listening on the Unix socket ``listening_path`` and starts the stream.

process, task: the names of the recording (its file is named after them and the start).
period_ms: the task's nominal period, milliseconds as an int or a float (0.5 for 2 kHz), or a
    timedelta; priority: its scheduling priority, for the record.
start: the stream's start as a timedelta or float seconds since the Unix epoch; by default the
    time of this call. Tick times are stored relative to it.
max_batch_age: the longest time ticks wait in the probe's buffer before they are written
    (default 10 ms); ticks are also written whenever 16 KiB are buffered.

Raises RuntimeError("Cannot connect to the recorder") when no recorder listens there; the probe
then stays usable and records nothing (no reconnection is tried later: call init again). Raises
ValueError for a negative period and TypeError for arguments of the wrong type. A second init
ends the stream of the first.)")
        .def(
            "init_tcp",
            [](quorl::Probe& probe, const std::string& process, const std::string& task,
               const PeriodArgument& period_ms, std::int32_t priority, const std::string& host,
               std::uint16_t port, std::optional<nanoseconds> start, nanoseconds max_batch_age) {
                // Host and port have no default here, unlike the path of init, so the caller has
                // to name the recorder. The default for the start is again the time of the call,
                // filled in by connect_probe.
                connect_probe(probe, process, task, period_ms, priority, start, max_batch_age,
                              std::make_unique<quorl::TcpSocket>(host, port),
                              "Cannot connect to the recorder via TCP");
            },
            "process"_a, "task"_a, "period_ms"_a.noconvert(), "priority"_a, "host"_a, "port"_a,
            "start"_a = nb::none(), nb::kw_only(),
            "max_batch_age"_a = quorl::Probe::kDefaultMaxBatchAge,
            "As init, but connects over TCP to the recorder at ``host``:``port``. Raises "
            "RuntimeError(\"Cannot connect to the recorder via TCP\") when none answers there.")
        .def("close", &quorl::Probe::close,
             "Ends the stream: sends what is buffered and the end mark, waiting at most 1 s for "
             "the recorder, and closes the connection. Logging afterwards records nothing.")
        .def_prop_ro("recording", &quorl::Probe::recording,
                     "True while connected to a recorder that has taken every write so far.")
        .def_prop_ro("logged_ticks", &quorl::Probe::logged_ticks, "Ticks logged since init.")
        .def_prop_ro("dropped_ticks", &quorl::Probe::dropped_ticks,
                     "Ticks logged since init that will never reach the recorder.")
        .def_prop_ro("threshold", &quorl::Probe::threshold,
                     nb::sig("def threshold(self) -> datetime.timedelta | None"),
                     "The blackbox threshold set with set_threshold, or None.")
        .def(
            "log", [](quorl::Probe& probe) { probe.log(quorl::since_epoch()); },
            "Records the current time as the next tick: ticks alternate, a cycle's start, then its "
            "end. Costs a clock read and a 4-byte store; waits only when the recorder has fallen "
            "behind by the whole buffer (see the class). log_start and log_end do exactly the same "
            "and only name the intent.")
        .def(
            "log_start", [](quorl::Probe& probe) { probe.log(quorl::since_epoch()); },
            "The same as log: records the start of a cycle.")
        .def(
            "log_end", [](quorl::Probe& probe) { probe.log(quorl::since_epoch()); },
            "The same as log: records the end of a cycle.")
        .def(
            "set_threshold",
            [](quorl::Probe& probe, nb::handle threshold_ns) {
                // The conversion finishes before the probe is touched, so a refused value leaves
                // the earlier threshold in force.
                probe.set_threshold(threshold_from(threshold_ns));
            },
            "threshold_ns"_a,
            nb::sig("def set_threshold(self, threshold_ns: int | datetime.timedelta) -> None"),
            "Puts the stream in blackbox mode: the recorder keeps a rolling history and writes a "
            "capture only around a cycle whose start came more than the threshold after the "
            "previous start. ``threshold_ns`` is whole nanoseconds as an int (2_000_000 for 2 ms) "
            "or a timedelta (``timedelta(milliseconds=2)``); a float is refused (TypeError), since "
            "it could be read as seconds or nanoseconds. A negative timedelta raises ValueError; 0 "
            "keeps the normal mode. The recorder decides the mode before the stream's first tick: "
            "set it before the first cycle. Set before init, it is announced when the stream "
            "starts, and again by every later init.")
        // Both run twice per cycle of a Python task: the object itself is handed back, with
        // no lookup of the Python instance that owns the probe.
        .def(
            "__enter__",
            [](nb::pointer_and_handle<quorl::Probe> self) {
                // The tick is logged before anything else is done on entry, so the work of
                // returning the object falls inside the measured cycle and does not delay its
                // start.
                self.p->log(quorl::since_epoch());
                // The handle is a borrowed reference, while a return value must be a reference of
                // its own. borrow takes that extra one; without it the count would drop by one
                // with every with block.
                return nb::borrow(self.h);
            },
            nb::sig("def __enter__(self) -> Probe"),
            "``with probe:`` logs the cycle's start on entry and its end on exit.")
        .def(
            "__exit__",
            [](quorl::Probe& probe, nb::handle, nb::handle, nb::handle) {
                // The lambda returns nothing, which Python sees as None. A false result from
                // __exit__ lets an exception from the block carry on, so returning a true value
                // here would silently swallow the errors of the task.
                probe.log(quorl::since_epoch());
            },
            "exc_type"_a.none(), "exc_value"_a.none(), "traceback"_a.none(),
            "Logs the cycle's end, also when the block raised (the exception goes on).");

    quorl::python::bind_list<std::vector<float>>(m, "FVector", "A list of 32-bit floats, stored as C++ keeps it.");
    // Parser.samples returns this vector type, so its result reaches Python as an nsVector and not
    // as a built-in list.
    quorl::python::bind_list<std::vector<nanoseconds>>(
        m, "nsVector", "A list of timedeltas, stored as 64-bit nanosecond counts (what Parser.samples returns).");

    nb::class_<quorl::Parser>(
        m, "Parser",
        R"(A tick file read back: its header, every tick and the two series derived from them.

The whole file is read when the parser is made; a damaged file is read up to where its
stream stops (see ended_cleanly).)")
        .def(nb::new_([](const std::string& path) {
                 // Opening throws by itself with the path and the reason, so a parser is only made
                 // over an open regular file, which it then owns.
                 auto parser = std::make_unique<quorl::Parser>(open_tick_file(path));
                 // The header comes first in the stream and the ticks follow it, so the two loads
                 // cannot change places. Nothing is checked in between: the test on the ticks
                 // below covers a header that could not be read as well.
                 parser->load_header();
                 // No tick read: also what an empty file or one that ends in its header gives.
                 if (!parser->load_samples()) {
                     // Throwing here means that Python never gets hold of a parser without ticks,
                     // and the methods below can count on at least one.
                     throw std::runtime_error(path + " holds no ticks");
                 }
                 return parser;
             }),
             "path"_a,
             "Reads the tick file at ``path``. Raises RuntimeError naming the path and the reason "
             "when it cannot be opened or holds no tick.")
        .def_prop_ro(
            "name", [](const quorl::Parser& parser) { return parser.header().thread; },
            "The task's name (the probe's ``task``, the header's thread name); the same as "
            "``thread``.")
        .def_prop_ro(
            "thread", [](const quorl::Parser& parser) { return parser.header().thread; },
            "The header's thread name: the ``task`` the probe was given (``name`` says the same).")
        .def_prop_ro(
            "process", [](const quorl::Parser& parser) { return parser.header().process; },
            "The process name the probe was given.")
        .def_prop_ro(
            "start_time",
            [](const quorl::Parser& parser) { return nanoseconds{parser.header().start}; },
            "The recording's start as a timedelta since the Unix epoch (see ``start``).")
        .def_prop_ro(
            "start",
            [](const quorl::Parser& parser) {
                const nb::module_ datetime = nb::module_::import_("datetime");
                // The epoch carries the UTC time zone, and so does the sum below. Without it
                // Python would take the result for a local time with no zone.
                const nb::object epoch = datetime.attr("datetime")(1970, 1, 1, 0, 0, 0, 0,
                                                                    datetime.attr("timezone").attr("utc"));
                // The addition is Python's own, between a datetime and a timedelta. A start of
                // 1'500'000'000 ns gives one and a half seconds past midnight on 1 January 1970,
                // UTC.
                return epoch + nb::cast(nanoseconds{parser.header().start});
            },
            nb::sig("def start(self) -> datetime.datetime"),
            "The recording's start as a UTC datetime (whole microseconds).")
        .def_prop_ro(
            "period", [](const quorl::Parser& parser) { return as_optional(parser.period()); },
            nb::sig("def period(self) -> datetime.timedelta | None"),
            "The nominal period the task declared last in its stream, or None when it declared "
            "none.")
        .def_prop_ro("priority", &quorl::Parser::priority,
                     "The priority the task declared last in its stream, or None.")
        .def_prop_ro("threshold", &quorl::Parser::threshold,
                     nb::sig("def threshold(self) -> datetime.timedelta | None"),
                     "The blackbox threshold a guarded stream declared, or None.")
        .def_prop_ro(
            "ended_cleanly", &quorl::Parser::ended_cleanly,
            "True when the stream ends with its end-of-stream mark: its writer finished it. False "
            "for a file still being written, or whose writer died.")
        .def(
            "samples",
            [](const quorl::Parser& parser) {
                // The ticks are kept as 64-bit integers, and the range constructor makes a
                // duration from each. The result is a separate vector, so changes that Python
                // makes to the list do not reach the parser.
                const auto& samples = parser.samples();
                return std::vector<nanoseconds>(samples.begin(), samples.end());
            },
            "Every tick as a timedelta since the start, in stream order (a new list each call): "
            "even positions start cycles, odd ones end them. See samples_ns for the same ticks "
            "without a Python object each.")
        .def(
            "samples_ns",
            [](nb::handle self) {
                // The method takes the Python object and not a Parser reference, because the view
                // below needs that object as its owner.
                const auto& samples = nb::cast<const quorl::Parser&>(self).samples();
                // The parser never changes its ticks once read, so the view may rest on them.
                using View =
                    nb::ndarray<nb::memview, const std::int64_t, nb::ndim<1>, nb::c_contig>;
                // Here the parser itself is the owner, where series_views needs a capsule: the
                // ticks already live in it, while a generated series belongs to nobody else. The
                // view holds a reference to the parser, so the memory stays valid even after the
                // caller has dropped its own.
                return nb::cast(View(samples.data(), {samples.size()}, self),
                                nb::rv_policy::reference);
            },
            nb::sig("def samples_ns(self) -> memoryview"),
            "Every tick in nanoseconds since the start, in stream order, as a read-only int64 "
            "memoryview over the parser's own ticks (it keeps the parser alive; numpy.asarray "
            "takes it without copying).")
        .def(
            "generate_times_diff",
            [](quorl::Parser& parser) { return series_views(parser.generate_times_diff()); },
            nb::sig("def generate_times_diff(self) -> tuple[memoryview, memoryview]"),
            "The jitter series: (x, y) read-only float64 memoryviews (strided views over one array "
            "of points), x the cycle starts in seconds since the recording's start, y the time "
            "since the previous start in milliseconds. One point per cycle start after the first: "
            "n - 1 points for n cycles. numpy.asarray takes them without copying.")
        .def(
            "generate_times_up",
            [](quorl::Parser& parser) { return series_views(parser.generate_times_up()); },
            nb::sig("def generate_times_up(self) -> tuple[memoryview, memoryview]"),
            "The up-time series: (x, y) float64 memoryviews, x the cycle starts in seconds, y the "
            "time from each start to its end in milliseconds. One point per cycle that ended: n "
            "points for n complete cycles.");

    nb::class_<quorl::LocalListener>(
        m, "LocalListener", "Where probes on this machine connect: a Unix-domain socket file.")
        .def(nb::init<std::string_view>(), "listening_path"_a = kDefaultListeningPath,
             "A listener for the socket file ``listening_path`` (the probes' default unless "
             "given); nothing happens until listen.")
        .def_prop_ro(
            "path", [](const quorl::LocalListener& listener) { return listener.path(); },
            "The socket file's path.")
        .def(
            "listen",
            [](quorl::LocalListener& listener, std::int32_t backlog) {
                // The listen call runs while the arguments are being evaluated, and its error code
                // goes straight to the check. The path is passed on success too but enters a
                // message only on failure.
                throw_if_listen_failed(listener.listen(backlog), listener.path());
            },
            "backlog"_a = 1,
            "Creates the socket file and listens. A stale file of an earlier run is replaced; a "
            "live recorder's socket, or a file of another kind, is left alone and "
            "RuntimeError(\"Cannot listen on <path>: ...\") is raised.");

    nb::class_<quorl::TcpListener>(m, "TcpListener",
                                   "Where probes of other machines connect. There is no "
                                   "authentication: bind to the loopback address or a trusted "
                                   "interface only.")
        .def(nb::init<std::string_view, std::uint16_t>(), "bind_address"_a = "", "port"_a = 0,
             "An empty ``bind_address`` listens on every address of the machine; port 0 lets the "
             "system choose one (see ``port`` after listen).")
        .def_prop_ro("port", &quorl::TcpListener::port,
                     "The port listened on: after listen with port 0, the one the system chose.")
        .def(
            "listen",
            [](quorl::TcpListener& listener, std::int32_t backlog) {
                // The address text is put together on every call, also when listening succeeds,
                // and is used only if there is an error to report.
                throw_if_listen_failed(listener.listen(backlog), tcp_address(listener));
            },
            "backlog"_a = 4,
            "Binds and listens; raises RuntimeError(\"Cannot listen on <address>: <reason>\") when "
            "the address cannot be had.");

    // Receiving takes two separate calls: accept and accept_tcp hand a socket over to the
    // recorder, and process deals with what the clients have sent. Each accept takes one
    // connection at most, so several waiting probes need as many calls.
    nb::class_<quorl::Recorder>(
        m, "Recorder", R"(Writes the streams of connected probes into tick files, one per probe.

A probe that set a threshold is recorded in blackbox mode: its recent history is kept in
memory, and a capture file is written only around a cycle that overran the threshold. The
recorder has no thread of its own and never waits: call accept/accept_tcp and process in a
loop (``quorl record`` is such a loop as a program).)")
        .def(nb::init<std::string_view, nanoseconds, nanoseconds>(), "recording_path"_a,
             "pre_duration"_a = nanoseconds{std::chrono::seconds{120}},
             "post_duration"_a = nanoseconds{std::chrono::seconds{120}},
             "Records into the folder ``recording_path`` (made if missing). A blackbox capture "
             "holds ``pre_duration`` of history before the cycle before an overrun and goes on "
             "``post_duration`` after the last overrun (timedelta or float seconds).")
        .def("accept", &accept_client<quorl::LocalListener>,
             "Takes one waiting connection of the listener, if any, without waiting.")
        .def("accept_tcp", &accept_client<quorl::TcpListener>,
             "Takes one waiting connection of the TCP listener, if any, without waiting.")
        .def("process", &quorl::Recorder::process,
             "Reads what every client sent and writes it out; returns at once when nothing came. A "
             "client whose stream ended, broke off or misbehaves is finished and dropped.")
        .def("close", &quorl::Recorder::close,
             "Finishes every open file with its end-of-stream mark and drops the clients.");

    m.def("stats",
          [](const std::string& path, const std::string& over) {
              quorl::AnalysisOptions options;
              options.read_ahead =
                  true;  // as quorl stats: the reads and the analysis on several cores
              // An empty text from the parser means success, and anything else is the reason for
              // the refusal. This comes before the file is opened, so a bad margin raises
              // ValueError even when the path is wrong as well.
              if (const std::string problem = quorl::parse_over_margin(over, options.over); !problem.empty()) {
                  throw nb::value_error(("over: " + problem).c_str());
              }
              quorl::RecordingStats stats;
              quorl::Status analysed;
              {
                  // Reading a long recording takes a while; other Python threads run meanwhile.
                  nb::gil_scoped_release released;
                  // Between the release and the end of this block no Python object may be touched.
                  // The path, the options and the results are plain C++ values, which is what
                  // makes the release possible. The results are declared outside the block because
                  // they are needed after it, and the guard takes the lock back even if the
                  // analysis throws.
                  analysed = quorl::analyse_file(path, options, stats);
              }
              // The failure is raised only here, with the interpreter lock held again. A file that
              // could not be analysed thus never yields a dictionary with partly filled figures.
              if (!analysed.ok()) {
                  throw std::runtime_error("Cannot read " + path + ": " + analysed.message());
              }
              return recording_dict(stats);
          },
          "path"_a, "over"_a = "10%",
          nb::sig("def stats(path: str, over: str = '10%') -> dict[str, typing.Any]"),
          R"(The figures of one tick file, as ``quorl stats --json`` gives them for it.

Keys: path, name (the footer's display name or the file name), process, thread, start_ns,
duration_ns (first to last tick), period_ns and priority (None when the stream has none),
cycles, ticks, jitter_ns and up_ns (each a dict of min, mean, max, max_at_ns, stddev, p50,
p90, p99, p99.9, p99.99 and count; None values when the series is empty), over (margin_ns,
limit_ns, count, threshold_ns, threshold_count), end ("sentinel", "no_sentinel",
"unknown_command", "cut_record" or "read_error") and end_position. Times are integer
nanoseconds; mean and stddev (population) are floats; max_at_ns counts from the header's start.
Percentiles are nearest-rank values within 0.1 % or 1 ns. ``over`` is the margin beyond the
period for a cycle to count as over: a share of the period ("10%") or a duration ("200us").
Raises RuntimeError when the file cannot be read as a recording.)");

    m.def("percentiles",
          [](nb::handle values, nb::handle percentiles) {
              std::vector<double> wanted;
              // None selects the summary percentiles that stats uses too. An empty list is
              // something else: it asks for nothing and gets an empty list back, provided the
              // series itself holds values.
              if (percentiles.is_none()) {
                  wanted.assign(quorl::kSummaryPercentiles.begin(), quorl::kSummaryPercentiles.end());
              } else {
                  for (nb::handle item : nb::iter(percentiles)) {
                      wanted.push_back(nb::cast<double>(item));
                  }
              }
              // All requested percentiles are checked before the series is read, so a mistake in a
              // short list does not cost a pass over long data or use up a generator. The negated
              // range refuses NaN as well.
              for (const double percent : wanted) {
                  if (!(percent >= 0.0 && percent <= 100.0)) {
                      throw nb::value_error("percentiles lie between 0 and 100");
                  }
              }
              const std::vector<std::int64_t> series = series_values(values);
              // An empty series has no value to return for any percentile, so it is an error here
              // and does not yield zeros or None as the figures of stats do.
              if (series.empty()) {
                  throw nb::value_error("percentiles of an empty series");
              }
              quorl::LogHistogram histogram;
              // The series goes into the histogram once, and every percentile is then answered
              // from it. Asking for more of them does not read or sort the values again.
              histogram.record(series.data(), series.size());
              nb::list result;
              // The results follow the order of the request, repeats included: asking for 99, 50
              // and 99 returns three numbers, of which the first and the last are equal.
              for (const double percent : wanted) {
                  result.append(histogram.percentile(percent));
              }
              return result;
          },
          "values"_a, "percentiles"_a = nb::none(),
          nb::sig("def percentiles(values: typing.Iterable[int | float], percentiles: "
                  "typing.Iterable[float] | None = None) -> list[int]"),
          R"(Nearest-rank percentiles of a series of durations in nanoseconds.

``values``: any iterable of numbers in nanoseconds (floats are rounded to the nearest ns),
negative ones included. Returns one integer per entry of ``percentiles`` (each from 0 to 100;
None asks for 50, 90, 99, 99.9 and 99.99):
the smallest value with at least that share of the values at or below it, within 0.1 % of it
or 1 ns, whichever is larger (the same histogram ``quorl stats`` uses). Raises ValueError for
an empty series or a percentile outside 0 to 100.)");

    m.def("histogram",
          [](nb::handle values, std::int64_t bucket) {
              // The width is refused before any value is read and before a histogram is made with
              // it.
              if (bucket <= 0) {
                  throw nb::value_error("the bucket width must be positive");
              }
              // Floats are rounded before they are sorted into buckets, which can move a value
              // across a border. With a width of 100, the values 50, 120, 199 and 199.6 give (0,
              // 100, 1), (100, 200, 2) and (200, 300, 1), because 199.6 has become 200. An empty
              // series is not refused here, unlike in percentiles.
              const std::vector<std::int64_t> series = series_values(values);
              quorl::LinearHistogram histogram(bucket);
              histogram.record(series.data(), series.size());
              nb::list buckets;
              for (const quorl::Bucket& b : histogram.buckets()) {
                  // Each bucket becomes a plain tuple, so the result stays usable after the
                  // histogram is gone.
                  buckets.append(nb::make_tuple(b.start, b.end, b.count));
              }
              return buckets;
          },
          "values"_a, "bucket"_a,
          nb::sig("def histogram(values: typing.Iterable[int | float], bucket: int) -> list[tuple[int, int, int]]"),
          R"(The distribution of a series of durations in nanoseconds, in buckets ``bucket`` ns wide.

``values``: any iterable of numbers in nanoseconds (floats are rounded to the nearest ns).
Returns ``(start, end, count)`` for every bucket that holds values, ascending: the bucket holds
the values in [start, end), and start is a multiple of ``bucket``; the same buckets as
``quorl hist --csv``. Raises ValueError for a bucket width of 0 or less.)");
}
