/*
 * Exercises File and NullIO through their public calls and checks the outcome against the real
 * system: bytes read back from disk, file sizes and permissions, and the kernel's own view of a
 * descriptor. Tests that need a file create a fresh TempDir, open a File on a path inside it, act,
 * and then compare. Calls returning std::error_code convert to true on failure, so ASSERT_FALSE
 * around open, seek or close means the step succeeded, while read and write report a count, or -1
 * with errno set. Two tables of cases drive the parameterised tests, one for what each mode
 * permits and one for openings that must fail.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/file.h"
#include "core/null_io.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace quorl {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using namespace access;

std::error_code errc(int e) { return from_errno(e); }

TEST(FromErrno, IsInTheSystemCategory) {
    const auto error = from_errno(ENOENT);
    EXPECT_EQ(error.value(), ENOENT);
    EXPECT_EQ(error.category(), std::system_category());
    // Zero converts to false, which is what lets the tests below read a false error as success.
    EXPECT_FALSE(from_errno(0));
}

// What each mode lets a file do, on a file that holds "ab": read what is there, go back to the
// start, write "c". The content afterwards tells where writes land; a mode without write (or
// read) access has that call refused.
struct ModeCase {
    const char* what;
    Mode mode;
    bool exists;               // the file is there before the opening
    const char* read;          // what the read gives ("" when refused)
    bool writes;               // the write goes through
    std::string_view content;  // the file's bytes afterwards
};

class FileModes : public ::testing::TestWithParam<ModeCase> {};

// The order read, seek, write matters. Without the seek, a plain ReadWrite opening would write
// after the two bytes it had just read and give "abc", the same result as appending.
TEST_P(FileModes, ReadAndWriteWhereTheModeSays) {
    const ModeCase& c = GetParam();
    TempDir dir;
    const auto path = dir.file("f.tick");
    if (c.exists) {
        write_bytes(path, {'a', 'b'});
    }
    File file(path);
    ASSERT_FALSE(file.open(c.mode));
    char buffer[8] = {};
    const long n = file.read(buffer, sizeof buffer);
    // A refused read returns -1, which would become a huge length if cast to std::size_t, so
    // anything not positive is turned into an empty string.
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), c.read);
    ASSERT_FALSE(file.seek(0));
    EXPECT_EQ(file.write("c", 1) == 1, c.writes);
    ASSERT_FALSE(file.close());
    const auto bytes = read_bytes(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.content);
}

// Every row writes the same single "c" after seeking to 0, so the content shows the mode's effect
// on "ab": overwriting gives "cb", truncating first gives "c", and appending gives "abc" in spite
// of the seek.
INSTANTIATE_TEST_SUITE_P(
    Modes, FileModes,
    ::testing::Values(ModeCase{"read", Read, true, "ab", false, "ab"},
                      ModeCase{"read non-blocking", Read | NonBlocking, true, "ab", false, "ab"},
                      ModeCase{"write over the start", Write, true, "", true, "cb"},
                      ModeCase{"write creates", Write, false, "", true, "c"},
                      ModeCase{"write truncate", Write | Truncate, true, "", true, "c"},
                      ModeCase{"write append", Write | Append, true, "", true, "abc"},
                      ModeCase{"write exclusive new", Write | Exclusive, false, "", true, "c"},
                      ModeCase{"write no-create existing", Write | NoCreate, true, "", true, "cb"},
                      ModeCase{"readwrite", ReadWrite, true, "ab", true, "cb"},
                      ModeCase{"readwrite append", ReadWrite | Append, true, "ab", true, "abc"},
                      // No access bit: read-only, whatever else is asked.
                      ModeCase{"append alone", Append, true, "ab", false, "ab"}),
    testing::NameFromWhat());

// Constructing a File only records where it would open. The path cannot be opened here, yet
// nothing fails, and the descriptor stays -1 until open succeeds.
TEST(File, IsClosedAfterConstructionAndBlocking) {
    File file("/nonexistent/never-opened");
    EXPECT_FALSE(file.is_open());
    EXPECT_FALSE(file.is_readable());
    EXPECT_FALSE(file.is_writable());
    EXPECT_TRUE(file.is_blocking());
    EXPECT_EQ(file.fd(), -1);
}

TEST(File, WriteCreatesWithOwnerOnlyPermissionsMaskedByUmask) {
    struct Case {
        mode_t umask;
        mode_t permissions;
    };
    // The file is requested with 0600 and the umask clears bits from that: 0600 & ~0022 is still
    // 0600, while 0600 & ~0200 leaves 0400.
    for (const Case c : {Case{0000, 0600}, Case{0022, 0600}, Case{0200, 0400}}) {
        TempDir dir;
        const auto path = dir.file("new.tick");
        // The umask belongs to the whole process, so it is put back straight after the open and
        // before any assertion that could leave the test early.
        const mode_t old_mask = ::umask(c.umask);
        File file(path);
        const auto error = file.open(Write);
        ::umask(old_mask);
        ASSERT_FALSE(error) << error.message();
        // This holds even for the 0400 file: permission bits are checked when a file is opened,
        // and the descriptor that created it keeps its write access.
        EXPECT_TRUE(file.is_writable());
        EXPECT_FALSE(file.is_readable());
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, c.permissions) << "umask " << std::oct << c.umask;
    }
}

TEST(File, OpenTwiceIsRefusedAndFirstOpeningStillWorks) {
    TempDir dir;
    const auto path = dir.file("twice.tick");
    File file(path);
    ASSERT_FALSE(file.open(Write));
    const int fd = file.fd();
    // The second opening asks for Read on purpose. Had it replaced the first, the descriptor's
    // mode would have changed and the write below would be refused.
    EXPECT_EQ(file.open(Read), errc(EALREADY));
    EXPECT_EQ(file.fd(), fd);
    EXPECT_TRUE(file.is_writable());
    EXPECT_EQ(file.write("abc", 3), 3);
    ASSERT_FALSE(file.close());
    EXPECT_EQ(read_bytes(path), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(File, CloseTwiceReportsBadDescriptor) {
    TempDir dir;
    File file(dir.file("f"));
    ASSERT_FALSE(file.open(Write));
    EXPECT_FALSE(file.close());
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(file.fd(), -1);
    EXPECT_EQ(file.close(), errc(EBADF));
}

struct OpenErrorCase {
    const char* what;
    bool file_exists;
    Mode mode;
    std::error_code expected;
};

class FileOpenError : public ::testing::TestWithParam<OpenErrorCase> {};

TEST_P(FileOpenError, FailsWithTheSystemErrorAndStaysClosed) {
    const auto& c = GetParam();
    TempDir dir;
    const auto path = dir.file("x.tick");
    if (c.file_exists) {
        write_bytes(path, {1, 2, 3});
    }
    File file(path);
    EXPECT_EQ(file.open(c.mode), c.expected) << c.what;
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(file.fd(), -1);
    // The comparison works both ways: a failed opening must not create a missing file, nor remove
    // one that was there.
    EXPECT_EQ(std::filesystem::exists(path), c.file_exists) << "no file may be created";
}

// ReadWrite does not create a missing file, whereas Write does unless NoCreate is added. The two
// rows with unknown bits use an existing file, so EINVAL can only come from the mode and not from
// a missing path.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileOpenError,
    ::testing::Values(OpenErrorCase{"read missing", false, Read, errc(ENOENT)},
                      OpenErrorCase{"write no-create missing", false, Write | NoCreate, errc(ENOENT)},
                      OpenErrorCase{"readwrite missing", false, ReadWrite, errc(ENOENT)},
                      OpenErrorCase{"exclusive existing", true, Write | Exclusive, errc(EEXIST)},
                      OpenErrorCase{"unassigned bit 0x020", true, static_cast<Mode>(Read | 0x020),
                                    errc(EINVAL)},
                      OpenErrorCase{"bit beyond NonBlocking", true, static_cast<Mode>(Read | 0x200),
                                    errc(EINVAL)}),
    testing::NameFromWhat());

TEST(File, TruncateModeEmptiesAnExistingFile) {
    TempDir dir;
    const auto path = dir.file("full.tick");
    write_bytes(path, std::vector<std::uint8_t>(100, 7));
    File file(path);
    ASSERT_FALSE(file.open(Write | Truncate));
    // Checked before the write, so the emptying is known to happen at opening.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(file.write("z", 1), 1);
    file.close();
    EXPECT_EQ(read_bytes(path), std::vector<std::uint8_t>{'z'});
}

TEST(File, AppendWritesAtTheEnd) {
    TempDir dir;
    const auto path = dir.file("log");
    write_bytes(path, {'a', 'b'});
    File file(path);
    ASSERT_FALSE(file.open(Write | Append));
    // The seek succeeds but has no influence on the write, because append mode moves to the end of
    // the file before each write. Without Append the result would be "cb".
    ASSERT_FALSE(file.seek(0));
    EXPECT_EQ(file.write("c", 1), 1);
    file.close();
    EXPECT_EQ(read_bytes(path), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(File, ReadWriteSeekTruncateAndSyncWorkInPlace) {
    TempDir dir;
    const auto path = dir.file("rw");
    write_bytes(path, {'0', '1', '2', '3', '4', '5'});
    File file(path);
    ASSERT_FALSE(file.open(ReadWrite));
    EXPECT_TRUE(file.is_readable());
    EXPECT_TRUE(file.is_writable());
    ASSERT_FALSE(file.seek(2));
    char buffer[2] = {};
    EXPECT_EQ(file.read(buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "23");
    ASSERT_FALSE(file.seek(1));
    EXPECT_EQ(file.write("X", 1), 1);
    // Cutting "0X2345" to four bytes leaves "0X23" and does not move the position.
    EXPECT_FALSE(file.truncate(4));
    EXPECT_FALSE(file.sync());
    EXPECT_EQ(file.read(buffer, 2), 2);  // position after the write: 2
    EXPECT_EQ(std::string(buffer, 2), "23");
    EXPECT_EQ(file.read(buffer, 2), 0);  // end of the truncated file
    file.close();
    EXPECT_EQ(read_bytes(path), (std::vector<std::uint8_t>{'0', 'X', '2', '3'}));
}

TEST(File, OperationsOnAClosedFileFailWithBadDescriptor) {
    File file("/nonexistent");
    char buffer[4];
    // Cleared before each call so that an EBADF left over from an earlier failure cannot satisfy
    // the check.
    errno = 0;
    EXPECT_EQ(file.read(buffer, 4), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(file.write(buffer, 4), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(file.seek(0), errc(EBADF));
    EXPECT_EQ(file.truncate(0), errc(EBADF));
    EXPECT_EQ(file.sync(), errc(EBADF));
}

// The number is copied out because the object is gone when it is probed. F_GETFD fails with EBADF
// once no open descriptor has that number, and the probe inside the scope shows that it succeeds
// before destruction.
TEST(File, DestructorClosesTheDescriptor) {
    TempDir dir;
    int fd = -1;
    {
        File file(dir.file("f"));
        ASSERT_FALSE(file.open(Write));
        fd = file.fd();
        ASSERT_NE(::fcntl(fd, F_GETFD), -1);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(File, FailedCloseStillGivesUpTheDescriptor) {
    // The kernel releases a descriptor even when close fails; a second attempt must not close
    // a descriptor that has been handed out again meanwhile.
    TempDir dir;
    File file(dir.file("f"));
    ASSERT_FALSE(file.open(Write));
    const int fd = file.fd();
    ASSERT_EQ(::close(fd), 0);  // behind the endpoint's back: its close now fails
    EXPECT_EQ(file.close(), errc(EBADF));
    EXPECT_EQ(file.fd(), -1);
    File reused(dir.file("g"));
    ASSERT_FALSE(reused.open(Write));
    // POSIX hands out the lowest unused number, so `reused` gets exactly the descriptor that a
    // careless second close would hit.
    ASSERT_EQ(reused.fd(), fd) << "the lowest free number is handed out again";
    file.close();  // the endpoint still counts as open; closing again must not touch `reused`
    EXPECT_NE(::fcntl(reused.fd(), F_GETFD), -1);
    EXPECT_EQ(reused.write("x", 1), 1);
}

TEST(File, IsBlockingUnlessOpenedNonBlocking) {
    TempDir dir;
    File blocking(dir.file("a"));
    ASSERT_FALSE(blocking.open(Write));
    EXPECT_TRUE(blocking.is_blocking());
    File non_blocking(dir.file("b"));
    ASSERT_FALSE(non_blocking.open(Write | NonBlocking));
    EXPECT_FALSE(non_blocking.is_blocking());
    // Asks the kernel as well, so the flag is known to have reached the descriptor and not just
    // the object's own state.
    EXPECT_NE(::fcntl(non_blocking.fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(File, SizeIsTheFileLengthWhileOpenAndUnknownOtherwise) {
    TempDir dir;
    const auto path = dir.file("sized");
    write_bytes(path, std::vector<std::uint8_t>(1234, 1));
    File file(path);
    // The file already holds 1234 bytes, but the size is unknown until it is opened.
    EXPECT_EQ(file.size(), -1);
    ASSERT_FALSE(file.open(ReadWrite));
    EXPECT_EQ(file.size(), 1234);
    EXPECT_EQ(file.write("xy", 2), 2);
    EXPECT_EQ(file.size(), 1234);  // written over the start
    ASSERT_FALSE(file.truncate(10));
    EXPECT_EQ(file.size(), 10);
    EXPECT_EQ(NullIO().size(), -1);
}

TEST(NullIO, DiscardsWritesAndReadsNothingOpenOrNot) {
    NullIO null;
    EXPECT_FALSE(null.is_open());
    char buffer[100] = {'k'};
    // Discarded bytes are reported as 0 and not as 100, so a caller that loops until everything is
    // accepted would make no progress here.
    EXPECT_EQ(null.write(buffer, 100), 0);
    EXPECT_EQ(null.read(buffer, 100), 0);
    EXPECT_EQ(buffer[0], 'k');
    // Closed or not, seeking succeeds, while truncate and sync give ENOSYS where a closed File
    // gives EBADF.
    EXPECT_FALSE(null.seek(42));
    EXPECT_EQ(null.truncate(0), errc(ENOSYS));
    EXPECT_EQ(null.sync(), errc(ENOSYS));
    ASSERT_FALSE(null.open(ReadWrite));
    EXPECT_TRUE(null.is_readable());
    EXPECT_TRUE(null.is_writable());
    EXPECT_EQ(null.write(buffer, 100), 0);
    EXPECT_FALSE(null.close());
    // NullIO still keeps track of being open, so a second close fails just as it does for File.
    EXPECT_EQ(null.close(), errc(EBADF));
}

TEST(NullIO, RefusesModesBeyondReadAndWrite) {
    NullIO null;
    EXPECT_EQ(null.open(Write | Truncate), errc(EINVAL));
    EXPECT_FALSE(null.is_open());
    // The write returns 0 here just as it does when open, so its result does not reveal that the
    // opening was refused.
    EXPECT_EQ(null.write("abc", 3), 0);
    EXPECT_EQ(null.open(static_cast<Mode>(Read | 0x020)), errc(EINVAL));
}

}  // namespace
}  // namespace quorl
