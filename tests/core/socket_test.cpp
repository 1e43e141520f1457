/*
 * Checks the Unix and TCP socket endpoints and their listeners against the real kernel, over
 * loopback and in temporary folders. Loopback pairs a listener with clients of one transport, so
 * the same tests run for both; the later fixtures first set up an obstacle, such as a stale or
 * occupied socket file, and then look at the error, the open descriptors and the file left at the
 * path. Tests run on one thread: a connect completes in the listener's backlog before anyone
 * accepts it. Where a call could hang, the descriptor's flags are asserted or its readiness
 * awaited first.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/listener.h"
#include "core/socket.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using namespace access;

std::error_code errc(int e) { return from_errno(e); }

// Generous bound for waiting on loopback events; it only stops a broken test from hanging.
constexpr int kWaitMs = 10000;

// True when one event arrived; a timeout and a failed poll both give false. A listening socket
// becomes readable with a pending connection. A peer's close counts too, because poll also reports
// a hang-up that was not asked for.
bool wait_readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, kWaitMs) == 1;
}

// Reads exactly `size` bytes, waiting for data when the endpoint is non-blocking.
std::string read_exactly(AbstractSocket& endpoint, std::size_t size) {
    // Returns fewer bytes than asked when the stream ends, a read fails or the wait times out, so
    // a caller's comparison fails instead of the test hanging.
    std::string bytes(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const long n = endpoint.read(bytes.data() + done, static_cast<long>(size - done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN && wait_readable(endpoint.sock())) {
            // Only EAGAIN leads to another try, and only once data is there, so a non-blocking
            // endpoint is not polled in a busy loop.
            continue;
        } else {
            break;
        }
    }
    bytes.resize(done);
    return bytes;
}

// Gives -1 when the option cannot be read, which matches none of the values the tests expect.
int int_option(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, level, name, &value, &length) != 0) {
        return -1;
    }
    return value;
}

// Only meaningful for an open descriptor: on failure fcntl returns -1, which has every bit set and
// would look like a set flag. The same holds for the close-on-exec check below.
bool has_nonblocking_flag(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
bool has_cloexec_flag(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
// Tells whether the number is in use, not by whom: a number closed and then handed out again
// counts as valid.
bool is_valid_descriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Listing the folder takes a descriptor of its own, which is counted as well. Every call includes
// it, so two counts can be compared although a single one is no exact figure.
std::size_t open_descriptor_count() {
    std::size_t count = 0;
    const std::filesystem::directory_iterator entries("/proc/self/fd");
    for ([[maybe_unused]] const auto& entry : entries) {
        ++count;
    }
    return count;
}

// Uses lstat, so a symbolic link to a socket does not count as a socket file.
bool is_socket_file(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The structure starts zeroed and one byte less than its size is copied, so the path stays
// NUL-terminated. A longer path is cut without notice.
sockaddr_un unix_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// Leaves a socket file at `path` with nobody listening behind it, as a crashed recorder does.
void leave_stale_socket_file(const std::string& path) {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    const sockaddr_un address = unix_address(path);
    // Binding creates the file, and closing the socket does not remove it; that takes an unlink.
    // With no listen call, this socket could never have taken a connection.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(sock);
    ASSERT_TRUE(is_socket_file(path));
}

// Leaves the socket file of a listener that went without removing it, as a killed recorder
// does.
void leave_abandoned_listener_file(const std::string& path) {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    const sockaddr_un address = unix_address(path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Differs from the helper above by this call: the file belonged to a socket that once did
    // accept connections.
    ASSERT_EQ(::listen(sock, 4), 0);
    ::close(sock);
    ASSERT_TRUE(is_socket_file(path));
}

// Device and inode of the file at `path`: the same pair means the very same file is there.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_identity(const std::string& path) {
    // Looks at the path itself without following a link. Two missing files compare equal as
    // nullopt, so a caller must first check that it got a value.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return std::make_pair(static_cast<std::uint64_t>(info.st_dev),
                          static_cast<std::uint64_t>(info.st_ino));
}

// A TCP port on 127.0.0.1 that is bound but not listening, so that connections to it are
// refused and no other process can take it while the object lives.
class UnlistenedPort {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reports into the
    // same structure. Since listen is never called, a connection attempt is refused.
    UnlistenedPort() {
        sock_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(sock_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~UnlistenedPort() { ::close(sock_); }
    // A copy would close the same descriptor a second time, perhaps after its number went to
    // something else.
    UnlistenedPort(const UnlistenedPort&) = delete;
    UnlistenedPort& operator=(const UnlistenedPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int sock_ = -1;
    std::uint16_t port_ = 0;
};

// Keeps SIGPIPE at its default (fatal) action during a test, so that a write which raises it
// ends the test process instead of passing unnoticed.
class DefaultSigpipe {
public:
    // Saves the action found on entry, which the destructor puts back. A process can start with
    // SIGPIPE ignored, since that setting survives exec, and a write that raises the signal would
    // then go unnoticed.
    DefaultSigpipe() {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, &saved_);
    }
    ~DefaultSigpipe() { ::sigaction(SIGPIPE, &saved_, nullptr); }
    DefaultSigpipe(const DefaultSigpipe&) = delete;
    DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

private:
    struct sigaction saved_ {};
};

// The descriptor is asked of the concrete type. The pointer cast gives null for a listener that is
// not local; the reference cast then throws std::bad_cast if it is not a TCP one either.
int listening_sock(const AbstractListener& listener) {
    if (const auto* local = dynamic_cast<const LocalListener*>(&listener)) {
        return local->sock();
    }
    return dynamic_cast<const TcpListener&>(listener).sock();
}

// --- A listener on loopback and the way a probe connects to it --------------------------------

enum class Kind { Local, Tcp };

struct Transport {
    std::string what;
    Kind kind;
    const char* bind_address = "";  // TCP only
    const char* host = "";          // TCP only
};

// The transports that the shared tests run over. The list is built on first use, so it does not
// depend on the order in which static objects are set up. The last entry listens on an empty
// address and connects by name, which takes the client through name resolution.
const std::vector<Transport>& transports() {
    static const std::vector<Transport> all = {
        {"local", Kind::Local},
        {"tcp numeric", Kind::Tcp, "127.0.0.1", "127.0.0.1"},
        {"tcp all addresses by name", Kind::Tcp, "", "localhost"},
    };
    return all;
}

// GoogleTest finds this by argument-dependent lookup and prints a failing parameter with it, so it
// has to live in the same namespace as the type.
void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.what; }

// Holds one listener and makes clients that fit it. listen() has to come first: the port that
// clients need is known only afterwards, and accept(), listener() and sock() dereference the
// listener it stores.
class Loopback {
public:
    explicit Loopback(Transport transport) : transport_(std::move(transport)) {}

    std::error_code listen() {
        if (transport_.kind == Kind::Local) {
            auto listener = std::make_unique<LocalListener>(path());
            auto error = listener->listen(4);
            // The listener is kept even when listening failed; the caller learns of the failure
            // from the returned error.
            listener_ = std::move(listener);
            return error;
        }
        auto listener = std::make_unique<TcpListener>(transport_.bind_address, 0);
        auto error = listener->listen(4);
        // Read after listen(), because port 0 asks the system to choose and the number is not
        // known until the socket is bound.
        port_ = listener->port();
        listener_ = std::move(listener);
        return error;
    }

    std::unique_ptr<AbstractSocket> make_client() const {
        if (transport_.kind == Kind::Local) {
            return std::make_unique<LocalSocket>(path());
        }
        return std::make_unique<TcpSocket>(transport_.host, port_);
    }

    // A client opened in `mode`; null (with a failure recorded) if it cannot connect.
    std::unique_ptr<AbstractSocket> connect(Mode mode = ReadWrite) const {
        auto client = make_client();
        // Succeeds although nobody has accepted yet, since the kernel completes the connection and
        // queues it in the backlog.
        const auto error = client->open(mode);
        EXPECT_FALSE(error) << error.message();
        // Callers need an ASSERT on the result: the failed EXPECT above does not stop the test,
        // and the pointer is null.
        return error ? nullptr : std::move(client);
    }

    // Waits until a connection is pending, then takes it.
    std::unique_ptr<AbstractSocket> accept(Mode mode) {
        EXPECT_TRUE(wait_readable(sock())) << "no connection arrived";
        // After a timeout this still runs and returns null, because the listening socket does not
        // block.
        return listener_->accept(mode);
    }

    AbstractListener& listener() { return *listener_; }
    void drop_listener() { listener_.reset(); }
    int sock() const { return listening_sock(*listener_); }
    std::string path() const { return dir_.file("recorder.sock"); }
    bool is_tcp() const { return transport_.kind == Kind::Tcp; }

private:
    Transport transport_;
    // Declared before the listener, so the listener is destroyed first, while the folder with its
    // socket file still exists.
    TempDir dir_;
    std::unique_ptr<AbstractListener> listener_;
    std::uint16_t port_ = 0;
};

// --- Behaviour shared by both transports ---------------------------------------------------------

class Connection : public ::testing::TestWithParam<Transport> {
protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on a working
    // listener.
    void SetUp() override {
        const auto error = loopback_.listen();
        ASSERT_FALSE(error) << error.message();
    }

    Loopback loopback_{GetParam()};
};

TEST_P(Connection, BytesTravelToTheAcceptedEndpointAndBack) {
    auto client = loopback_.connect();
    ASSERT_NE(client, nullptr);
    auto server = loopback_.accept(NonBlocking);
    ASSERT_NE(server, nullptr);

    const std::string request = "tick stream \x01\x00\xff bytes";
    ASSERT_EQ(client->write(request.data(), static_cast<long>(request.size())),
              static_cast<long>(request.size()));
    EXPECT_EQ(read_exactly(*server, request.size()), request);

    const std::string reply(3000, 'r');
    // TCP may deliver these 3000 bytes in several pieces, which is why the other side collects
    // them with read_exactly instead of one read.
    ASSERT_EQ(server->write(reply.data(), static_cast<long>(reply.size())),
              static_cast<long>(reply.size()));
    EXPECT_EQ(read_exactly(*client, reply.size()), reply);
}

TEST_P(Connection, ListeningSocketIsNonBlockingAndNotInherited) {
    const int sock = loopback_.sock();
    ASSERT_GE(sock, 0);
    EXPECT_TRUE(has_nonblocking_flag(sock));
    EXPECT_TRUE(has_cloexec_flag(sock));
    // Without this option a restarted recorder could not bind its port while connections of the
    // previous one linger.
    if (loopback_.is_tcp()) {
        EXPECT_EQ(int_option(sock, SOL_SOCKET, SO_REUSEADDR), 1);
    }
}

TEST_P(Connection, AcceptWithNothingPendingReturnsNullAtOnce) {
    // A blocking listener would hang the accept below instead of failing this check.
    ASSERT_TRUE(has_nonblocking_flag(loopback_.sock()));
    EXPECT_EQ(loopback_.listener().accept(NonBlocking), nullptr);
    // The mode describes the endpoint to be returned, not the wait for it: even when a blocking
    // endpoint is asked for, an empty backlog gives null at once.
    EXPECT_EQ(loopback_.listener().accept(ReadWrite), nullptr);

    auto client = loopback_.connect();
    ASSERT_NE(client, nullptr);
    EXPECT_NE(loopback_.accept(NonBlocking), nullptr);
    EXPECT_EQ(loopback_.listener().accept(NonBlocking), nullptr) << "only one was pending";
}

TEST_P(Connection, ConnectingSocketIsSetUpForSmallWritesAndNotInherited) {
    for (const Mode mode : {ReadWrite, ReadWrite | NonBlocking}) {
        SCOPED_TRACE(mode);
        auto client = loopback_.connect(mode);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->mode(), mode);
        EXPECT_EQ(client->is_blocking(), (mode & NonBlocking) == 0);
        EXPECT_EQ(has_nonblocking_flag(client->sock()), (mode & NonBlocking) != 0);
        EXPECT_TRUE(has_cloexec_flag(client->sock()));
        if (loopback_.is_tcp()) {
            // With Nagle's algorithm left on, a small write could be held back until earlier data
            // is acknowledged.
            EXPECT_EQ(int_option(client->sock(), IPPROTO_TCP, TCP_NODELAY), 1);
        }
        // Takes the connection off the backlog, so that the next mode starts with an empty one.
        EXPECT_NE(loopback_.accept(NonBlocking), nullptr);
    }
}

TEST_P(Connection, WriteAfterThePeerClosedReportsBrokenPipeAndTheProcessLives) {
    // A write without protection against the signal would now kill the test process, so reaching
    // the checks below is part of the test.
    DefaultSigpipe fatal_sigpipe;
    auto client = loopback_.connect();
    ASSERT_NE(client, nullptr);
    auto server = loopback_.accept(NonBlocking);
    ASSERT_NE(server, nullptr);
    ASSERT_FALSE(server->close());

    // TCP may take the first write before the peer's reset comes back; the next one fails.
    long result = 0;
    int error = 0;
    // Stops at the first write that fails. The limit of 1000 only ends the loop should none ever
    // fail, and the check on the result then reports it.
    for (int attempt = 0; attempt < 1000 && result >= 0; ++attempt) {
        errno = 0;
        result = client->write("x", 1);
        // Saved right after the write, because later calls may change errno.
        error = errno;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EPIPE) << std::strerror(error);
}

TEST_P(Connection, NonBlockingReadWithoutDataReportsWouldBlock) {
    auto client = loopback_.connect(ReadWrite | NonBlocking);
    ASSERT_NE(client, nullptr);
    auto server = loopback_.accept(NonBlocking);
    ASSERT_NE(server, nullptr);
    // A blocking descriptor would hang the reads below instead of failing these checks.
    ASSERT_TRUE(has_nonblocking_flag(server->sock()));
    ASSERT_TRUE(has_nonblocking_flag(client->sock()));
    char byte = 0;
    // Both ways of getting an endpoint are covered, the accepted one and the one that connected.
    for (AbstractSocket* endpoint : {server.get(), client.get()}) {
        errno = 0;
        EXPECT_EQ(endpoint->read(&byte, 1), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
    ASSERT_EQ(client->write("q", 1), 1);
    // Over TCP the byte may not have arrived yet, so this read can meet EAGAIN first and wait.
    EXPECT_EQ(read_exactly(*server, 1), "q");
}

TEST_P(Connection, CloseEndsTheStreamForThePeerEvenIfTheDescriptorIsShared) {
    auto client = loopback_.connect();
    ASSERT_NE(client, nullptr);
    auto server = loopback_.accept(ReadWrite);
    ASSERT_NE(server, nullptr);
    const int fd = server->sock();
    // A plain close would leave the connection open through this second descriptor, and the peer
    // would see no end of the stream. The read of 0 below therefore shows that close() shuts the
    // connection down as well.
    const int copy = ::dup(fd);  // as a forked child would hold it
    ASSERT_GE(copy, 0);

    EXPECT_FALSE(server->close());
    EXPECT_FALSE(server->is_open());
    EXPECT_EQ(server->sock(), -1);
    // Only the endpoint's own number is released; the copy stays valid until the test closes it.
    EXPECT_FALSE(is_valid_descriptor(fd));
    ASSERT_TRUE(wait_readable(client->sock())) << "the peer must see the end of the stream";
    char byte = 0;
    EXPECT_EQ(client->read(&byte, 1), 0);
    // A second close has no descriptor left to work on and says so, instead of closing whatever
    // may have taken the old number.
    EXPECT_EQ(server->close(), errc(EBADF));
    ::close(copy);
}

TEST_P(Connection, DestroyingAnOpenEndpointClosesItsDescriptor) {
    auto client = loopback_.connect();
    ASSERT_NE(client, nullptr);
    auto server = loopback_.accept(NonBlocking);
    ASSERT_NE(server, nullptr);
    // The numbers are noted while the endpoints exist; afterwards nobody can be asked for them.
    const int client_fd = client->sock();
    const int server_fd = server->sock();
    server.reset();
    // Checked before anything else is opened, since a new descriptor could take over the freed
    // number.
    ASSERT_FALSE(is_valid_descriptor(server_fd));
    ASSERT_TRUE(wait_readable(client->sock()));
    char byte = 0;
    EXPECT_EQ(client->read(&byte, 1), 0);
    client.reset();
    EXPECT_FALSE(is_valid_descriptor(client_fd));
}

INSTANTIATE_TEST_SUITE_P(Transports, Connection, ::testing::ValuesIn(transports()),
                         testing::NameFromWhat());

// --- Accepted endpoints --------------------------------------------------------------------------

struct AcceptCase {
    std::string what;
    Transport transport;
    Mode mode;
};

// Combines each transport with three modes, nine cases in all. The plain blocking case passes 0,
// leaving it to accept() to add reading and writing.
std::vector<AcceptCase> accept_cases() {
    std::vector<AcceptCase> cases;
    for (const auto& transport : transports()) {
        cases.push_back({transport.what + " nonblocking", transport, NonBlocking});
        cases.push_back({transport.what + " readwrite nonblocking", transport,
                         ReadWrite | NonBlocking});
        cases.push_back({transport.what + " blocking", transport, static_cast<Mode>(0)});
    }
    return cases;
}

void PrintTo(const AcceptCase& c, std::ostream* out) { *out << c.what; }

class AcceptedEndpoint : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptedEndpoint, IsOpenForReadingAndWritingInTheAskedMode) {
    const auto& c = GetParam();
    Loopback loopback(c.transport);
    ASSERT_FALSE(loopback.listen());
    auto client = loopback.connect();
    ASSERT_NE(client, nullptr);

    auto accepted = loopback.accept(c.mode);
    ASSERT_NE(accepted, nullptr);
    const bool non_blocking = (c.mode & NonBlocking) != 0;
    EXPECT_TRUE(accepted->is_open());
    EXPECT_TRUE(accepted->is_readable());
    EXPECT_TRUE(accepted->is_writable());
    // An accepted endpoint gets ReadWrite whatever was asked: 0 is reported as ReadWrite, and
    // NonBlocking as ReadWrite with NonBlocking.
    EXPECT_EQ(accepted->mode(), c.mode | ReadWrite);
    EXPECT_EQ(accepted->is_blocking(), !non_blocking);

    const int fd = accepted->sock();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(has_nonblocking_flag(fd), non_blocking);
    EXPECT_TRUE(has_cloexec_flag(fd)) << "a recorder's child must not inherit its clients";
    if (c.transport.kind == Kind::Tcp) {
        EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        const auto* tcp = dynamic_cast<const TcpSocket*>(accepted.get());
        ASSERT_NE(tcp, nullptr);
        // An accepted endpoint reports no address: the host and path are empty and the port is 0,
        // unlike an endpoint built to connect somewhere.
        EXPECT_EQ(tcp->host(), "");
        EXPECT_EQ(tcp->port(), 0);
    } else {
        const auto* local = dynamic_cast<const LocalSocket*>(accepted.get());
        ASSERT_NE(local, nullptr);
        EXPECT_EQ(local->path(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, AcceptedEndpoint, ::testing::ValuesIn(accept_cases()),
                         testing::NameFromWhat());

// --- Opening a socket endpoint -------------------------------------------------------------------

struct ModeCase {
    const char* what;
    Mode mode;
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.what; }

class SocketOpenMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SocketOpenMode, BitsOutsideReadWriteAndNonBlockingAreRefused) {
    TempDir dir;
    const std::string path = dir.file("recorder.sock");
    // With a live listener at the path, a correct mode would connect. The refusal can therefore
    // only come from the mode bits.
    LocalListener listener(path);
    ASSERT_FALSE(listener.listen(4));
    LocalSocket local(path);
    // No listener is needed on this port: EINVAL rather than a refused connection shows that the
    // mode is checked before connecting.
    TcpSocket tcp("127.0.0.1", 1);
    for (AbstractSocket* endpoint : {static_cast<AbstractSocket*>(&local),
                                     static_cast<AbstractSocket*>(&tcp)}) {
        EXPECT_EQ(endpoint->open(GetParam().mode), errc(EINVAL));
        EXPECT_FALSE(endpoint->is_open());
        EXPECT_EQ(endpoint->sock(), -1);
    }
    EXPECT_EQ(listener.accept(NonBlocking), nullptr) << "a refused open must not connect";
}

// Read or Write alone is refused too: a stream socket goes both ways, so the two bits have to come
// together. The last case carries a bit that the mode type does not name, hence the cast.
INSTANTIATE_TEST_SUITE_P(
    Refused, SocketOpenMode,
    ::testing::Values(ModeCase{"write", Write}, ModeCase{"read", Read},
                      ModeCase{"write truncate", Write | Truncate},
                      ModeCase{"readwrite append", ReadWrite | Append},
                      ModeCase{"readwrite exclusive", ReadWrite | Exclusive},
                      ModeCase{"unassigned bit", static_cast<Mode>(ReadWrite | 0x020)}),
    testing::NameFromWhat());

// With no path to connect to, open() still creates the descriptor and reports success. getpeername
// failing with ENOTCONN shows that no connection stands behind it.
TEST(LocalSocket, EmptyPathOpensAnUnconnectedStreamSocket) {
    LocalSocket socket("");
    ASSERT_FALSE(socket.open(ReadWrite));
    EXPECT_TRUE(socket.is_open());
    ASSERT_GE(socket.sock(), 0);
    EXPECT_EQ(int_option(socket.sock(), SOL_SOCKET, SO_DOMAIN), AF_UNIX);
    EXPECT_EQ(int_option(socket.sock(), SOL_SOCKET, SO_TYPE), SOCK_STREAM);
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    EXPECT_EQ(::getpeername(socket.sock(), reinterpret_cast<sockaddr*>(&peer), &length), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_FALSE(socket.close());
}

// Construction only stores the address. It resolves no name and creates no socket, so a host that
// does not exist causes no error before open().
TEST(SocketEndpoint, AddressConstructorsLeaveItClosedWithoutDescriptor) {
    LocalSocket local("/tmp/somewhere");
    TcpSocket tcp("example.host", 4242);
    EXPECT_EQ(local.path(), "/tmp/somewhere");
    EXPECT_EQ(tcp.host(), "example.host");
    EXPECT_EQ(tcp.port(), 4242);
    for (const AbstractSocket* endpoint : {static_cast<const AbstractSocket*>(&local),
                                           static_cast<const AbstractSocket*>(&tcp)}) {
        EXPECT_FALSE(endpoint->is_open());
        EXPECT_TRUE(endpoint->is_blocking());
        EXPECT_EQ(endpoint->sock(), -1);
        EXPECT_EQ(endpoint->supported_modes(), ReadWrite | NonBlocking);
    }
}

// --- Failing to connect --------------------------------------------------------------------------

struct Scratch {
    // Both members live until the end of the test, so the files stay in place and the unlistened
    // port cannot be taken by another process while connects are tried.
    TempDir dir;
    UnlistenedPort unlistened;
};

struct ConnectFailureCase {
    const char* what;
    // Sets up the obstacle in the scratch area and returns an endpoint that is still closed.
    std::function<std::unique_ptr<AbstractSocket>(Scratch&)> make;
    int error;
};

void PrintTo(const ConnectFailureCase& c, std::ostream* out) { *out << c.what; }

class ConnectFailure : public ::testing::TestWithParam<ConnectFailureCase> {};

TEST_P(ConnectFailure, ReportsTheErrorStaysClosedAndLeaksNoDescriptor) {
    Scratch scratch;
    auto endpoint = GetParam().make(scratch);
    ASSERT_NE(endpoint, nullptr);
    // Counted after the obstacle is in place, so only what open() leaves behind can change the
    // number.
    const std::size_t descriptors = open_descriptor_count();
    // The second round opens the same object again after a failure. The same error is expected
    // with NonBlocking, so open() has to report the final outcome there too, not a connection
    // still in progress.
    for (const Mode mode : {ReadWrite, ReadWrite | NonBlocking}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(endpoint->open(mode), errc(GetParam().error));
        EXPECT_FALSE(endpoint->is_open());
        EXPECT_EQ(endpoint->sock(), -1);
        EXPECT_EQ(open_descriptor_count(), descriptors);
    }
}

// The system's own errors pass through: ENOENT for a missing path, ECONNREFUSED where nobody
// listens, including a regular file. A host name that does not resolve has no errno of its own and
// is reported as EADDRNOTAVAIL.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailure,
    ::testing::Values(
        ConnectFailureCase{"local missing path",
                           [](Scratch& s) {
                               return std::make_unique<LocalSocket>(s.dir.file("missing"));
                           },
                           ENOENT},
        ConnectFailureCase{"local regular file",
                           [](Scratch& s) {
                               write_bytes(s.dir.file("plain"), {1, 2, 3});
                               return std::make_unique<LocalSocket>(s.dir.file("plain"));
                           },
                           ECONNREFUSED},
        ConnectFailureCase{"local stale socket file",
                           [](Scratch& s) {
                               leave_stale_socket_file(s.dir.file("stale.sock"));
                               return std::make_unique<LocalSocket>(s.dir.file("stale.sock"));
                           },
                           ECONNREFUSED},
        // Names that the resolver rejects without asking a name server.
        ConnectFailureCase{"tcp host with spaces",
                           [](Scratch&) { return std::make_unique<TcpSocket>("no such host", 80); },
                           EADDRNOTAVAIL},
        ConnectFailureCase{"tcp host with empty label",
                           [](Scratch&) { return std::make_unique<TcpSocket>("a..b", 80); },
                           EADDRNOTAVAIL},
        ConnectFailureCase{"tcp empty host",
                           [](Scratch&) { return std::make_unique<TcpSocket>("", 80); },
                           EADDRNOTAVAIL},
        ConnectFailureCase{"tcp port without listener",
                           [](Scratch& s) {
                               return std::make_unique<TcpSocket>("127.0.0.1", s.unlistened.port());
                           },
                           ECONNREFUSED},
        ConnectFailureCase{"tcp name resolving to a port without listener",
                           [](Scratch& s) {
                               return std::make_unique<TcpSocket>("localhost", s.unlistened.port());
                           },
                           ECONNREFUSED}),
    testing::NameFromWhat());

// --- Listening -----------------------------------------------------------------------------------

struct ListenFailureCase {
    const char* what;
    // Prepares the obstacle and returns the listener that runs into it.
    std::function<std::unique_ptr<AbstractListener>(Scratch&, std::optional<TcpListener>&)> make;
    int error;
};

void PrintTo(const ListenFailureCase& c, std::ostream* out) { *out << c.what; }

class ListenFailure : public ::testing::TestWithParam<ListenFailureCase> {};

TEST_P(ListenFailure, ReportsTheErrorAndTheListenerReleasesNothingLater) {
    Scratch scratch;
    // Filled only by the case that needs a busy port. It belongs to the test and not to the case's
    // lambda, so the port stays occupied while the second listener tries it.
    std::optional<TcpListener> occupant;
    auto listener = GetParam().make(scratch, occupant);
    ASSERT_NE(listener, nullptr);
    const auto files_before = read_bytes(scratch.dir.file("plain"));
    const std::size_t descriptors = open_descriptor_count();

    EXPECT_EQ(listener->listen(4), errc(GetParam().error));
    EXPECT_EQ(listening_sock(*listener), -1);
    EXPECT_EQ(open_descriptor_count(), descriptors);
    // A listener whose listen() failed can still be asked for a connection and answers null.
    EXPECT_EQ(listener->accept(NonBlocking), nullptr);

    // Likely reuses the number of the socket that the failed listen closed.
    int pipe_fds[2];
    // New descriptors get the lowest free numbers. If the listener still remembered the socket it
    // closed, its destructor would now close one end of this pipe, and the checks below would see
    // it.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    listener.reset();
    EXPECT_TRUE(is_valid_descriptor(pipe_fds[0]));
    EXPECT_TRUE(is_valid_descriptor(pipe_fds[1]));
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(read_bytes(scratch.dir.file("plain")), files_before) << "a user's file must stay";
    if (occupant) {
        // Goes through a whole connection to show that the failed attempt did not disturb the
        // listener that holds the port.
        TcpSocket client("127.0.0.1", occupant->port());
        ASSERT_FALSE(client.open(ReadWrite));
        ASSERT_TRUE(wait_readable(occupant->sock()));
        EXPECT_NE(occupant->accept(NonBlocking), nullptr) << "the first listener still serves";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenFailure,
    ::testing::Values(
        ListenFailureCase{"local path in a missing folder",
                          [](Scratch& s, auto&) {
                              return std::make_unique<LocalListener>(s.dir.file("none/r.sock"));
                          },
                          ENOENT},
        ListenFailureCase{"local path holding a regular file",
                          [](Scratch& s, auto&) {
                              write_bytes(s.dir.file("plain"), {'k', 'e', 'e', 'p'});
                              // A regular file at the path is reported as an address in use.
                              // Unlike a stale socket file it is not replaced, and its content is
                              // compared at the end of the test.
                              return std::make_unique<LocalListener>(s.dir.file("plain"));
                          },
                          EADDRINUSE},
        ListenFailureCase{"tcp port already listened on",
                          [](Scratch&, std::optional<TcpListener>& occupant) {
                              occupant.emplace("127.0.0.1", 0);
                              EXPECT_FALSE(occupant->listen(4));
                              // On Linux, SO_REUSEADDR does not let two sockets listen on the same
                              // address and port, so the option set on listeners does not hide
                              // this conflict.
                              return std::make_unique<TcpListener>("127.0.0.1", occupant->port());
                          },
                          EADDRINUSE},
        // The real cause, not "in use": no interface of this machine has the address.
        ListenFailureCase{"tcp bind address of another machine",
                          [](Scratch&, auto&) { return std::make_unique<TcpListener>("192.0.2.1", 0); },
                          EADDRNOTAVAIL},
        ListenFailureCase{"tcp unresolvable bind address",
                          [](Scratch&, auto&) {
                              return std::make_unique<TcpListener>("no such host", 0);
                          },
                          EADDRNOTAVAIL}),
    testing::NameFromWhat());

struct StaleFileCase {
    const char* what;
    // One of the two helpers above that leave a file behind, called with the path the listener
    // will use.
    void (*leave)(const std::string& path);
};

void PrintTo(const StaleFileCase& c, std::ostream* out) { *out << c.what; }

class StaleSocketFile : public ::testing::TestWithParam<StaleFileCase> {};

TEST_P(StaleSocketFile, IsReplacedAndTheListenerRemovesItsOwnWhenDestroyed) {
    TempDir dir;
    const std::string path = dir.file("recorder.sock");
    GetParam().leave(path);
    {
        LocalListener listener(path);
        // The file is already there, so a plain bind would fail with EADDRINUSE. Success means
        // that listen() found nobody behind it and removed it first.
        ASSERT_FALSE(listener.listen(1));
        EXPECT_TRUE(is_socket_file(path));
        LocalSocket client(path);
        ASSERT_FALSE(client.open(ReadWrite));
        ASSERT_TRUE(wait_readable(listener.sock()));
        EXPECT_NE(listener.accept(NonBlocking), nullptr);
    }
    // The block has ended, so the listener is gone and must have taken its own socket file with
    // it.
    EXPECT_FALSE(std::filesystem::exists(path));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StaleSocketFile,
    ::testing::Values(StaleFileCase{"bound and closed", leave_stale_socket_file},
                      StaleFileCase{"listened and closed without removing it",
                                    leave_abandoned_listener_file}),
    testing::NameFromWhat());

// Whatever holds the socket file at a path while a second listener tries to take it over.
struct Occupant {
    // Has to be spelled out, because declaring the deleted copy constructor suppresses the
    // implicit default one.
    Occupant() = default;
    Occupant(const Occupant&) = delete;
    Occupant& operator=(const Occupant&) = delete;
    // The datagram socket is a bare descriptor and needs closing by hand; the other members clean
    // up after themselves.
    ~Occupant() {
        if (datagram != -1) {
            ::close(datagram);
        }
    }

    std::unique_ptr<LocalListener> listener;
    // Declared after the listener, so these clients are closed before it goes away.
    std::vector<std::unique_ptr<LocalSocket>> waiting;  // clients in the listener's backlog
    int datagram = -1;
};

struct OccupiedPathCase {
    const char* what;
    std::function<void(Occupant&, const std::string& path)> occupy;
};

void PrintTo(const OccupiedPathCase& c, std::ostream* out) { *out << c.what; }

class OccupiedPath : public ::testing::TestWithParam<OccupiedPathCase> {};

TEST_P(OccupiedPath, ListenFailsWithAddressInUseAndTheOccupantKeepsItsFile) {
    TempDir dir;
    const std::string path = dir.file("recorder.sock");
    Occupant occupant;
    GetParam().occupy(occupant, path);
    // A failed ASSERT inside the occupy function only returns from that function, so the test has
    // to stop itself here.
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    const auto occupants_file = file_identity(path);
    ASSERT_TRUE(occupants_file);
    const std::size_t descriptors = open_descriptor_count();
    {
        // The block makes the second listener's destructor run before the last look at the file,
        // which covers both the failed listen and the clean-up after it.
        LocalListener second(path);
        EXPECT_EQ(second.listen(4), errc(EADDRINUSE));
        EXPECT_EQ(second.sock(), -1);
        // Finding out whether somebody is listening may take a socket; an unchanged count means it
        // was closed again.
        EXPECT_EQ(open_descriptor_count(), descriptors);
        EXPECT_EQ(file_identity(path), occupants_file);
    }
    EXPECT_EQ(file_identity(path), occupants_file) << "the second listener removed a file it never had";

    // The datagram case has no listener to connect to, so for it the unchanged file is the whole
    // check.
    if (occupant.listener) {
        // Empties the backlog (the case's own clients and whatever the second listener left
        // there), then a probe must still reach the first listener through the file.
        occupant.waiting.clear();
        // Clients that have closed stay in the queue until they are accepted. Left there, one of
        // them would be returned instead of the new client, and the read of "z" would meet the end
        // of its stream.
        while (occupant.listener->accept(NonBlocking)) {
        }
        LocalSocket client(path);
        ASSERT_FALSE(client.open(ReadWrite)) << "probes must still reach the first listener";
        ASSERT_EQ(client.write("z", 1), 1);
        ASSERT_TRUE(wait_readable(occupant.listener->sock()));
        auto accepted = occupant.listener->accept(NonBlocking);
        ASSERT_NE(accepted, nullptr);
        EXPECT_EQ(read_exactly(*accepted, 1), "z");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OccupiedPath,
    ::testing::Values(
        OccupiedPathCase{"a live listener",
                         [](Occupant& o, const std::string& path) {
                             o.listener = std::make_unique<LocalListener>(path);
                             ASSERT_FALSE(o.listener->listen(4));
                         }},
        OccupiedPathCase{"a live listener with a full backlog",
                         [](Occupant& o, const std::string& path) {
                             o.listener = std::make_unique<LocalListener>(path);
                             ASSERT_FALSE(o.listener->listen(0));
                             // One connection fills a backlog of 0; the next one cannot be
                             // taken and would wait.
                             o.waiting.push_back(std::make_unique<LocalSocket>(path));
                             // This client stays open in `waiting`, so its connection keeps the
                             // backlog full while the second listener tries the path.
                             ASSERT_FALSE(o.waiting.back()->open(ReadWrite));
                             LocalSocket refused(path);
                             ASSERT_EQ(refused.open(ReadWrite | NonBlocking), errc(EAGAIN))
                                 << "the backlog must be full for this case";
                         }},
        OccupiedPathCase{"another program's datagram socket",
                         [](Occupant& o, const std::string& path) {
                             // A stream connect to a datagram socket fails as well, with
                             // EPROTOTYPE on Linux. A failed connect alone is therefore no sign of
                             // a stale file; ECONNREFUSED is what distinguishes one.
                             o.datagram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                             ASSERT_GE(o.datagram, 0);
                             const sockaddr_un address = unix_address(path);
                             ASSERT_EQ(::bind(o.datagram,
                                              reinterpret_cast<const sockaddr*>(&address),
                                              sizeof address),
                                       0);
                         }}),
    testing::NameFromWhat());

// What has taken the path of a listening listener's socket file.
struct Replacement {
    // Keeps the new listener alive until the test has connected to it; stays null when a regular
    // file took the path.
    std::unique_ptr<LocalListener> listener;
};

struct ReplacedFileCase {
    const char* what;
    std::function<void(Replacement&, const std::string& path)> replace;
};

void PrintTo(const ReplacedFileCase& c, std::ostream* out) { *out << c.what; }

class ReplacedSocketFile : public ::testing::TestWithParam<ReplacedFileCase> {};

TEST_P(ReplacedSocketFile, DestroyingTheListenerLeavesTheNewFile) {
    TempDir dir;
    const std::string path = dir.file("recorder.sock");
    // Held by pointer so that it can be destroyed in the middle of the test, while the replacement
    // is in place.
    auto first = std::make_unique<LocalListener>(path);
    ASSERT_FALSE(first->listen(4));
    Replacement replacement;
    GetParam().replace(replacement, path);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    // Taken after the replacement, so it identifies the new file and not the first listener's.
    const auto new_file = file_identity(path);
    ASSERT_TRUE(new_file);

    // The path now leads to something else, so a destructor going by the name alone would remove
    // it. It has to recognise the file it created, as by device and inode.
    first.reset();
    EXPECT_EQ(file_identity(path), new_file) << "the first listener removed a file not its own";
    if (replacement.listener) {
        LocalSocket client(path);
        ASSERT_FALSE(client.open(ReadWrite)) << "probes must reach the listener that took over";
        ASSERT_TRUE(wait_readable(replacement.listener->sock()));
        EXPECT_NE(replacement.listener->accept(NonBlocking), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacedSocketFile,
    ::testing::Values(
        ReplacedFileCase{"by a regular file",
                         [](Replacement&, const std::string& path) {
                             // Written next to the path and then renamed over it: the rename swaps
                             // the file in one step and leaves the first listener's socket open
                             // but without a name.
                             write_bytes(path + ".new", {7});
                             ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
                         }},
        ReplacedFileCase{"by another listener's socket file",
                         [](Replacement& r, const std::string& path) {
                             // Removed first, because the first listener is still live and the new
                             // one would otherwise be refused with EADDRINUSE.
                             ASSERT_EQ(::unlink(path.c_str()), 0);
                             r.listener = std::make_unique<LocalListener>(path);
                             ASSERT_FALSE(r.listener->listen(4));
                         }}),
    testing::NameFromWhat());

TEST(Listeners, ListenTwiceIsRefusedAndTheFirstSocketKeepsWorking) {
    TempDir dir;
    const std::string path = dir.file("recorder.sock");
    LocalListener local(path);
    TcpListener tcp("127.0.0.1", 0);
    ASSERT_FALSE(local.listen(1));
    ASSERT_FALSE(tcp.listen(1));
    const int local_sock = local.sock();
    const std::uint16_t port = tcp.port();
    const std::size_t descriptors = open_descriptor_count();
    // The refusal must come before anything is touched: the unchanged descriptor count, socket
    // number and port below show that no new socket was made or swapped in.
    EXPECT_EQ(local.listen(1), from_errno(EALREADY));
    EXPECT_EQ(tcp.listen(1), from_errno(EALREADY));
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_EQ(local.sock(), local_sock);
    EXPECT_EQ(tcp.port(), port);
    // Also rules out that the second listen() treated its own socket file as stale and removed it.
    LocalSocket client(path);
    ASSERT_FALSE(client.open(ReadWrite)) << "the socket file must still lead to the listener";
    ASSERT_TRUE(wait_readable(local.sock()));
    EXPECT_NE(local.accept(NonBlocking), nullptr);
}

// A listener may remove a file only if its own listen() created it. Neither object here ever
// listens, so even the stale socket file stays, which a listen() would have replaced.
TEST(LocalListener, WithoutASocketLeavesFilesAtItsPathAlone) {
    TempDir dir;
    const std::string plain = dir.file("plain");
    const std::string stale = dir.file("stale.sock");
    write_bytes(plain, {1});
    leave_stale_socket_file(stale);
    { LocalListener never_listened(plain); }
    { LocalListener never_listened(stale); }
    EXPECT_EQ(read_bytes(plain), std::vector<std::uint8_t>{1});
    EXPECT_TRUE(is_socket_file(stale));
}

TEST(LocalListener, CutsALongPathAtTheSameByteAsTheConnectingSide) {
    TempDir dir;
    const std::string path = dir.file(std::string(150, 'p') + ".sock");
    // A Unix socket address has 108 bytes for the path on Linux, and one is needed for the closing
    // NUL, which leaves 107.
    const std::string cut = path.substr(0, 107);
    ASSERT_LT(dir.path().string().size(), 100u) << "the cut must fall inside the file name";
    EXPECT_EQ(local_socket_path(path), cut);
    // Cutting again changes nothing, so it does not matter whether a caller passes the full path
    // or one already cut.
    EXPECT_EQ(local_socket_path(cut), cut);
    {
        LocalListener listener(path);
        ASSERT_FALSE(listener.listen(4));
        EXPECT_TRUE(is_socket_file(cut));
        EXPECT_FALSE(std::filesystem::exists(path));

        // Both spellings lead to the same socket because the client cuts the path as the listener
        // does. A different limit on one side would make the full path miss the file.
        for (const std::string& target : {path, cut}) {
            LocalSocket client(target);
            ASSERT_FALSE(client.open(ReadWrite)) << target.size() << " bytes";
            ASSERT_TRUE(wait_readable(listener.sock()));
            auto accepted = listener.accept(NonBlocking);
            ASSERT_NE(accepted, nullptr);
            ASSERT_EQ(client.write("z", 1), 1);
            EXPECT_EQ(read_exactly(*accepted, 1), "z");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(cut)) << "the listener removes the file it created";
}

TEST(LocalListener, PathOfExactly107BytesIsKeptWhole) {
    TempDir dir;
    // Counts the slash after the folder. With a folder path of 20 bytes the prefix is 21, and 86
    // letters bring the path to 107.
    const std::size_t prefix = dir.path().string().size() + 1;
    ASSERT_LT(prefix, 100u);
    const std::string path = dir.file(std::string(107 - prefix, 'q'));
    ASSERT_EQ(path.size(), 107u);
    EXPECT_EQ(local_socket_path(path), path);
    LocalListener listener(path);
    ASSERT_FALSE(listener.listen(4));
    EXPECT_TRUE(is_socket_file(path));
    LocalSocket client(path);
    EXPECT_FALSE(client.open(ReadWrite));
}

// The first local IPv4 address that is not loopback, to show that a listener is reachable
// beyond 127.0.0.1.
std::optional<std::string> non_loopback_ipv4() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    // Stops at the first match. An interface can be listed without an address, so the pointer is
    // checked before its family is read.
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
            (entry->ifa_flags & IFF_UP) && !(entry->ifa_flags & IFF_LOOPBACK)) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
            // Copies the text into a string, so the result does not depend on the interface list,
            // which is freed before returning.
            found = text;
        }
    }
    ::freeifaddrs(list);
    return found;
}

TEST(TcpListener, EmptyBindAddressListensOnAllLocalAddresses) {
    TcpListener listener("", 0);
    EXPECT_EQ(listener.port(), 0);
    ASSERT_FALSE(listener.listen(4));
    ASSERT_NE(listener.port(), 0) << "the port the system chose";

    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(listener.sock(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    // An empty bind address may give a wildcard socket of either family, depending on the machine.
    // An IPv6 one must still take the IPv4 connections made below.
    if (bound.ss_family == AF_INET) {
        EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(bound).sin_addr.s_addr, htonl(INADDR_ANY));
    } else {
        ASSERT_EQ(bound.ss_family, AF_INET6);
        const auto& address = reinterpret_cast<const sockaddr_in6&>(bound).sin6_addr;
        EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&address));
    }

    std::vector<std::string> hosts = {"127.0.0.1"};
    if (const auto other = non_loopback_ipv4()) {
        hosts.push_back(*other);
    }
    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        TcpSocket client(host, listener.port());
        ASSERT_FALSE(client.open(ReadWrite));
        ASSERT_TRUE(wait_readable(listener.sock()));
        EXPECT_NE(listener.accept(NonBlocking), nullptr);
    }
}

TEST(TcpListener, ARestartedListenerGetsItsPortBackWhileAClosedConnectionLingers) {
    std::uint16_t port = 0;
    {
        TcpListener first("127.0.0.1", 0);
        ASSERT_FALSE(first.listen(1));
        port = first.port();
        TcpSocket client("127.0.0.1", port);
        ASSERT_FALSE(client.open(ReadWrite));
        ASSERT_TRUE(wait_readable(first.sock()));
        auto accepted = first.accept(ReadWrite);
        ASSERT_NE(accepted, nullptr);
        // The recorder's side closes first, so its end of the connection keeps the port.
        ASSERT_FALSE(accepted->close());
        ASSERT_TRUE(wait_readable(client.sock()));
        char byte = 0;
        // Reading the end of the stream shows that the accepted side's close has arrived. The
        // client then closes second as the block ends, which leaves the lingering TIME_WAIT state
        // on the listener's port.
        EXPECT_EQ(client.read(&byte, 1), 0);
    }
    // Without SO_REUSEADDR, binding to this port would now fail with EADDRINUSE until the old
    // connection expires.
    TcpListener restarted("127.0.0.1", port);
    // A port given explicitly is reported even before listening, whereas 0 stays 0 until the
    // system has chosen.
    EXPECT_EQ(restarted.port(), port);
    const auto error = restarted.listen(1);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(restarted.port(), port);
    EXPECT_EQ(restarted.bind_address(), "127.0.0.1");
}

}  // namespace
}  // namespace quorl
