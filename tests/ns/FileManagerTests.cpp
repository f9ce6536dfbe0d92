/*
 * Checks the file manager against a real file system: creating, copying, moving, removing,
 * listing, reading and writing, with the error codes for failures. Each test works in its own
 * temporary folder, sets up items with the standard library or system calls, acts through the
 * shared manager, and looks at the outcome by independent means where it can. Operations that
 * could block on a FIFO run on a separate thread with a time limit. Some checks depend on the
 * machine or user, such as a second file system or running as superuser, and are skipped or
 * adapted there.
 */
#include "ns/FileManager.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using ns::FileManager;

FileManager& fm() { return FileManager::defaultManager(); }

::testing::AssertionResult failsWith(const ns::ErrorOr<void>& result, int64_t code)
{
    // Success is ruled out first, because there is no error to look at otherwise. The domain is
    // compared along with the code, since a number means something only within its domain.
    // Returning an AssertionResult puts the explanation into the message of the calling
    // EXPECT_TRUE.
    if (result.hasValue())
        return ::testing::AssertionFailure() << "succeeded, expected code " << code;
    if (result.error().domain() != ns::NSCocoaErrorDomain || result.error().code() != code)
        return ::testing::AssertionFailure()
            << "failed with " << result.error().description() << ", expected code " << code;
    return ::testing::AssertionSuccess();
}

// Serves results that carry a value. For ErrorOr<void> the plain function above is chosen, as an
// ordinary function wins over a template when both match equally well.
template <typename T>::testing::AssertionResult failsWith(const ns::ErrorOr<T>& result, int64_t code)
{
    if (result.hasValue())
        return ::testing::AssertionFailure() << "succeeded, expected code " << code;
    if (result.error().domain() != ns::NSCocoaErrorDomain || result.error().code() != code)
        return ::testing::AssertionFailure()
            << "failed with " << result.error().description() << ", expected code " << code;
    return ::testing::AssertionSuccess();
}

// Runs `operation` on a thread of its own, so that one that blocks on the FIFO at `fifo` fails the
// case instead of hanging the run: after 30 s a reader and writer comes, which lets an open of either
// end go, and nothing is answered. It stays a while, so that a writer let go has a reader to write
// to, and then goes, so that a reader let go reads the end of the file.
template <typename T> std::optional<T> answerWithoutHanging(std::function<T()> operation, const std::string& fifo)
{
    // The promise is shared with the thread, which is detached and may still be leaving set_value
    // when this function returns. The operation must not throw: an exception that left the thread
    // would end the process.
    auto result = std::make_shared<std::promise<T>>();
    auto answer = result->get_future();
    std::thread([result, operation = std::move(operation)] { result->set_value(operation()); }).detach();
    if (answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
        return answer.get();
    // Opening a FIFO for both reading and writing does not wait on Linux, and makes this
    // descriptor the missing partner at either end. The result is negative if the open fails,
    // which the checks below allow for.
    int both = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    // The descriptor is kept for up to 30 more seconds. If the operation is still not done, it is
    // probably reading, and closing the last writer gives it the end of the file.
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready && both >= 0) {
        ::close(both);
        both = -1;
    }
    // This wait has no limit. It guarantees that the operation has ended before the caller goes on
    // to use or delete the same path.
    answer.wait();
    if (both >= 0)
        ::close(both);
    // An answer that came only with help is dropped, so the caller can tell a blocked operation
    // from one that failed by itself.
    return std::nullopt;
}

// GoogleTest builds a new fixture object for every case, so each one gets a TempDir of its own and
// the short names used in one test cannot clash with those of another.
class FileManagerTest : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return (m_dir / name).string(); }
    test::TempDir m_dir;
};

TEST_F(FileManagerTest, ErrorCodesOfFailedOperations)
{
    test::writeFile(at("file"), "contents");
    test::writeFile(at("other"), "other contents");
    std::filesystem::create_directory(at("folder"));
    std::string missing = at("missing");
    // Linux file systems commonly limit a single name to 255 bytes, so 300 characters are refused
    // because of the name itself, whatever the folder holds.
    std::string longName = at(std::string(300, 'n'));

    struct Case {
        const char* what;
        std::function<ns::ErrorOr<void>()> operation;
        int64_t code;
    };
    // Throws away the value of a successful result and keeps the error, so that reads, listings
    // and attribute lookups fit the same function type as the operations that return nothing.
    auto discard = [](auto result) -> ns::ErrorOr<void> {
        if (result.isError())
            return result.error();
        return {};
    };
    // The code depends on the operation as well as the cause: a missing source gives 4 for a move
    // or removal but 260 for a copy, and a name that is too long gives 514 when writing but 258
    // when reading. The cases run one after another on the same files, so each relies on the
    // earlier failures having changed nothing.
    std::vector<Case> cases {
        { "remove a missing item", [&] { return fm().removeItemAtPath(missing); }, 4 },
        { "move a missing item", [&] { return fm().moveItemAtPath(missing, at("x")); }, 4 },
        { "move onto a file", [&] { return fm().moveItemAtPath(at("file"), at("other")); }, 516 },
        { "move onto a folder", [&] { return fm().moveItemAtPath(at("file"), at("folder")); }, 516 },
        { "copy onto a file", [&] { return fm().copyItemAtPath(at("file"), at("other")); }, 516 },
        { "copy a missing item", [&] { return fm().copyItemAtPath(missing, at("x")); }, 260 },
        { "copy into a missing folder", [&] { return fm().copyItemAtPath(at("file"), at("missing/x")); }, 4 },
        { "make a folder in a missing one",
            [&] { return fm().createDirectoryAtPath(at("missing/x"), ns::IntermediateDirectories::No); }, 4 },
        { "make an existing folder",
            [&] { return fm().createDirectoryAtPath(at("folder"), ns::IntermediateDirectories::No); }, 516 },
        { "make a folder where a file is",
            [&] { return fm().createDirectoryAtPath(at("file"), ns::IntermediateDirectories::Yes); }, 516 },
        { "make a folder below a file",
            [&] { return fm().createDirectoryAtPath(at("file/x"), ns::IntermediateDirectories::Yes); }, 4 },
        { "read a missing file", [&] { return discard(fm().contentsAtPath(missing)); }, 260 },
        { "read a folder", [&] { return discard(fm().contentsAtPath(at("folder"))); }, 256 },
        { "list a missing folder", [&] { return discard(fm().contentsOfDirectoryAtPath(missing)); }, 260 },
        { "list a file", [&] { return discard(fm().contentsOfDirectoryAtPath(at("file"))); }, 256 },
        { "attributes of a missing item", [&] { return discard(fm().attributesOfItemAtPath(missing)); }, 260 },
        { "write into a missing folder", [&] { return fm().writeToFile(at("missing/x"), ns::Data::fromString("x")); },
            4 },
        { "write atomically into a missing folder",
            [&] { return fm().writeToFile(at("missing/x"), ns::Data::fromString("x"), ns::WriteOptions::Atomic); }, 4 },
        { "write a name too long", [&] { return fm().writeToFile(longName, ns::Data::fromString("x")); }, 514 },
        { "read a name too long", [&] { return discard(fm().contentsAtPath(longName)); }, 258 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = c.operation();
        EXPECT_TRUE(failsWith(result, c.code));
        // An unexpected success is already reported above, and it has no error whose details could
        // be read. Each failure must also name the path concerned.
        if (result.isError()) {
            EXPECT_FALSE(result.error().userInfo().get(ns::NSFilePathErrorKey).string().empty());
        }
    }
    // Nothing a failed operation touched has changed.
    EXPECT_EQ(test::readFile(at("file")), "contents");
    EXPECT_EQ(test::readFile(at("other")), "other contents");
    EXPECT_TRUE(std::filesystem::is_empty(at("folder")));
    // Two of the failed operations had this path as their destination, so it must not have come
    // into being.
    EXPECT_FALSE(std::filesystem::exists(at("x")));
}

TEST_F(FileManagerTest, WritesWithoutPermissionFailWith513)
{
    std::string target;
    std::string folder = at("locked");
    // Mode bits do not hold back the superuser, so the target is chosen by effective user: a path
    // in sysfs for the superuser, a folder without write permission for everyone else.
    if (geteuid() == 0) {
        // Permissions do not stop the superuser; sysfs still refuses new files.
        if (!std::filesystem::exists("/sys/kernel"))
            GTEST_SKIP() << "no read-only folder for the superuser";
        target = "/sys/veltrane-test-file";
    } else {
        std::filesystem::create_directory(folder);
        ::chmod(folder.c_str(), 0555);
        target = folder + "/file";
    }
    // The target does not exist, so each of the three calls would have to add a new entry to the
    // folder, and that is what is refused. An atomic write gets no further than a plain one.
    EXPECT_TRUE(failsWith(fm().writeToFile(target, ns::Data::fromString("x")), 513));
    EXPECT_TRUE(failsWith(fm().writeToFile(target, ns::Data::fromString("x"), ns::WriteOptions::Atomic), 513));
    EXPECT_TRUE(failsWith(fm().createDirectoryAtPath(target, ns::IntermediateDirectories::No), 513));
    ::chmod(folder.c_str(), 0755);
}

TEST_F(FileManagerTest, CreatesFoldersWithAndWithoutIntermediates)
{
    EXPECT_TRUE(fm().createDirectoryAtPath(at("a/b/c"), ns::IntermediateDirectories::Yes).hasValue());
    bool isDirectory = false;
    EXPECT_TRUE(fm().fileExistsAtPath(at("a/b/c"), &isDirectory));
    EXPECT_TRUE(isDirectory);
    // An existing folder is fine when intermediates are asked for.
    EXPECT_TRUE(fm().createDirectoryAtPath(at("a/b"), ns::IntermediateDirectories::Yes).hasValue());
    EXPECT_TRUE(fm().createDirectoryAtPath(at("a/d"), ns::IntermediateDirectories::No).hasValue());
    EXPECT_TRUE(fm().fileExistsAtPath(at("a/d"), &isDirectory) && isDirectory);

    test::writeFile(at("a/file"), "x");
    // The flag still holds true from the folder checked before, so this also shows that a plain
    // file resets it.
    EXPECT_TRUE(fm().fileExistsAtPath(at("a/file"), &isDirectory));
    EXPECT_FALSE(isDirectory);
    EXPECT_FALSE(fm().fileExistsAtPath(at("a/nothing"), &isDirectory));

    auto names = fm().contentsOfDirectoryAtPath(at("a"));
    ASSERT_TRUE(names.hasValue());
    // The listing gives bare names, not paths, in sorted order and for one level only: c, which
    // lies inside b, does not appear.
    EXPECT_EQ(*names, (std::vector<std::string> { "b", "d", "file" }));
}

TEST_F(FileManagerTest, CopiesAndRemovesTrees)
{
    std::filesystem::create_directories(at("tree/inner"));
    test::writeFile(at("tree/one"), "1");
    test::writeFile(at("tree/inner/two"), "22");
    // The link is relative, so its text, one, also resolves inside the copy. A copy that followed
    // links would leave a second regular file here instead.
    std::filesystem::create_symlink("one", at("tree/link"));

    ASSERT_TRUE(fm().copyItemAtPath(at("tree"), at("copy")).hasValue());
    EXPECT_EQ(test::readFile(at("copy/one")), "1");
    EXPECT_EQ(test::readFile(at("copy/inner/two")), "22");
    EXPECT_TRUE(std::filesystem::is_symlink(at("copy/link")));
    EXPECT_EQ(std::filesystem::read_symlink(at("copy/link")), "one");

    ASSERT_TRUE(fm().removeItemAtPath(at("tree")).hasValue());
    EXPECT_FALSE(std::filesystem::exists(at("tree")));
    // The copy must own its files; removing the original tree leaves it whole.
    EXPECT_TRUE(std::filesystem::exists(at("copy/inner/two")));
}

TEST_F(FileManagerTest, MovesWithinAndAcrossFileSystems)
{
    test::writeFile(at("file"), "moved");
    ASSERT_TRUE(fm().moveItemAtPath(at("file"), at("renamed")).hasValue());
    EXPECT_FALSE(std::filesystem::exists(at("file")));
    EXPECT_EQ(test::readFile(at("renamed")), "moved");

    // /dev/shm is another file system where there is one, so the move must copy and remove.
    struct stat here, shm;
    // Different device numbers mean different file systems. The skip comes only after the move
    // within one file system has been checked above.
    if (::stat(m_dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system to move across";
    // The process id keeps test programs running at the same time apart. The destination must not
    // exist beforehand, as a move onto an existing item fails with 516.
    std::string elsewhere = "/dev/shm/veltrane-move-" + std::to_string(::getpid());
    std::filesystem::create_directories(at("dir/sub"));
    test::writeFile(at("dir/sub/f"), "deep");
    ASSERT_TRUE(fm().moveItemAtPath(at("dir"), elsewhere).hasValue());
    EXPECT_FALSE(std::filesystem::exists(at("dir")));
    EXPECT_EQ(test::readFile(elsewhere + "/sub/f"), "deep");
    // This folder lies outside the test's temporary folder, so it has to be removed by hand.
    std::filesystem::remove_all(elsewhere);
}

TEST_F(FileManagerTest, AttributesAgreeWithTheOperatingSystem)
{
    test::writeFile(at("file"), std::string(12345, 'z'));
    auto attributes = fm().attributesOfItemAtPath(at("file"));
    ASSERT_TRUE(attributes.hasValue());
    // Python asks the operating system directly and prints the size and the modification time in
    // whole nanoseconds, with no rounding on the way.
    std::string answer
        = test::python("import os,sys; s=os.stat(sys.argv[1]); print(s.st_size, repr(s.st_mtime_ns))", { at("file") });
    uint64_t size = 0;
    long long mtimeNanoseconds = 0;
    ASSERT_EQ(std::sscanf(answer.c_str(), "%lu %lld", &size, &mtimeNanoseconds), 2) << answer;
    EXPECT_EQ(attributes->fileSize, size);
    // A double holding about 1.7 billion seconds has steps of roughly 0.24 microseconds, so
    // nanoseconds cannot match exactly. One microsecond of tolerance is a few such steps.
    EXPECT_NEAR(attributes->fileModificationDate.timeIntervalSince1970(), double(mtimeNanoseconds) / 1e9, 1e-6);
    EXPECT_EQ(attributes->fileType, ns::NSFileTypeRegular);

    auto folder = fm().attributesOfItemAtPath(m_dir.path().string());
    ASSERT_TRUE(folder.hasValue());
    EXPECT_EQ(folder->fileType, ns::NSFileTypeDirectory);
}

TEST_F(FileManagerTest, WritesAndReadsWholeFiles)
{
    // The length is given because the text contains a zero byte: 6 letters, the zero, 4 letters
    // and one byte of 0xff make 12. Without it the string would end after the first word, and the
    // test would no longer cover binary contents.
    ns::Data contents = ns::Data::fromString(std::string("binary\0data\xff", 12));
    for (auto options : { ns::WriteOptions::Plain, ns::WriteOptions::Atomic }) {
        SCOPED_TRACE(int(options));
        std::string path = at(options == ns::WriteOptions::Atomic ? "atomic" : "plain");
        // The old contents have 28 bytes against 12 new ones, so a write that failed to shorten
        // the file would leave a visible tail.
        test::writeFile(path, "old contents that are longer");
        ASSERT_TRUE(fm().writeToFile(path, contents, options).hasValue());
        auto read = fm().contentsAtPath(path);
        ASSERT_TRUE(read.hasValue());
        EXPECT_EQ(*read, contents);
        EXPECT_EQ(test::readFile(path), contents.toString());
    }
    // The atomic write leaves no temporary file behind.
    auto names = fm().contentsOfDirectoryAtPath(m_dir.path().string());
    ASSERT_TRUE(names.hasValue());
    EXPECT_EQ(*names, (std::vector<std::string> { "atomic", "plain" }));

    // Created after the listing above, which expects exactly two names.
    ASSERT_TRUE(fm().createFileAtPath(at("empty"), ns::Data()).hasValue());
    EXPECT_EQ(fm().attributesOfItemAtPath(at("empty"))->fileSize, 0u);
}

// The bounded read of a file someone else may have put in place: every kind of item that is no
// regular file of at most the bound is refused at once (a FIFO without a writer would hold an
// ordinary open for ever), a file at the bound is read, and with UnreadableItem::Remove what was
// refused is gone afterwards.
TEST_F(FileManagerTest, BoundedReadRefusesAnythingButARegularFileWithinItsBound)
{
    constexpr uint64_t kBound = 4096;
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> make;
        // An empty optional means the read must succeed, in which case posixError is not looked
        // at.
        std::optional<int64_t> code; // nothing: read whole
        int posixError;
    };
    // The sizes sit on both sides of the limit: 4096 bytes are read, 4097 are refused. The folder
    // is not empty, so removing it has to take its contents along.
    std::vector<Case> cases {
        { "a regular file at the bound",
            [](const std::string& path) {
                test::writeFile(path, std::string(kBound, 'x'));
                return path;
            },
            std::nullopt, 0 },
        { "an empty file",
            [](const std::string& path) {
                test::writeFile(path, "");
                return path;
            },
            std::nullopt, 0 },
        { "a file one byte past the bound",
            [](const std::string& path) {
                test::writeFile(path, std::string(kBound + 1, 'x'));
                return path;
            },
            ns::NSFileReadTooLargeError, EFBIG },
        { "a link to /dev/zero",
            [](const std::string& path) {
                std::filesystem::create_symlink("/dev/zero", path);
                return path;
            },
            ns::NSFileReadUnknownError, ENODEV },
        { "a FIFO nobody writes to",
            [](const std::string& path) {
                EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
                return path;
            },
            ns::NSFileReadUnknownError, ENODEV },
        { "a folder",
            [](const std::string& path) {
                std::filesystem::create_directory(path);
                test::writeFile(path + "/inside", "x");
                return path;
            },
            ns::NSFileReadUnknownError, EISDIR },
        { "nothing", [](const std::string& path) { return path; }, ns::NSFileReadNoSuchFileError, ENOENT },
    };
    int index = 0;
    for (auto& c : cases) {
        // Each case is built twice under a new name, since Remove may delete the item that Keep is
        // expected to leave.
        for (auto unreadable : { ns::UnreadableItem::Keep, ns::UnreadableItem::Remove }) {
            SCOPED_TRACE(std::string(c.what) + (unreadable == ns::UnreadableItem::Remove ? ", removed" : ", kept"));
            auto path = c.make(at("item" + std::to_string(index++)));
            // The path is passed a second time as the FIFO to open should the read block. For the
            // other kinds of item that matters only if their read blocks too.
            auto answer = answerWithoutHanging<ns::ErrorOr<ns::Data>>(
                [path, unreadable] { return fm().contentsOfRegularFileAtPath(path, kBound, unreadable); }, path);
            if (!answer) {
                ADD_FAILURE() << "the read blocked";
                continue;
            }
            auto read = std::move(*answer);
            std::error_code ec;
            // symlink_status looks at the link itself, so the link to /dev/zero counts as present
            // for as long as the link stands, whatever becomes of its target.
            bool present = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
            // A file that was read stays in place even with Remove, which applies only to items
            // that were refused.
            if (!c.code) {
                ASSERT_TRUE(read.hasValue()) << read.error().description();
                EXPECT_EQ(read->toString(), test::readFile(path));
                EXPECT_TRUE(present);
                continue;
            }
            EXPECT_TRUE(failsWith(read, *c.code));
            if (read.isError()) {
                // The Cocoa code is the same for a device, a FIFO and a folder; the POSIX code
                // stored beside it separates the folder (EISDIR) from the other two (ENODEV).
                EXPECT_EQ(read.error().userInfo().get(ns::NSPOSIXErrorCodeKey).intValue(), c.posixError);
            }
            // For the case with no item at all there is nothing to keep, so presence says nothing
            // about the option.
            if (*c.code != ns::NSFileReadNoSuchFileError) {
                EXPECT_EQ(present, unreadable == ns::UnreadableItem::Keep);
            }
        }
    }
}

// Whatever stands where a file is written, the write neither waits on it nor writes through it:
// a regular file with the contents is made in its place, and what a link pointed to is untouched.
// A read-only file is replaced by the atomic write; the plain write, which keeps the file, says it
// cannot (unless the superuser, whom permissions do not stop, writes it).
TEST_F(FileManagerTest, WriteMakesARegularFileWhateverStandsAtThePath)
{
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        bool readOnly;
    };
    // The target of one of the links below. It is compared again at the end of the test, because a
    // write that followed the link would succeed and do its damage here.
    std::string elsewhere = at("elsewhere");
    test::writeFile(elsewhere, "another file's contents");
    const Case cases[] = {
        { "a FIFO nobody reads", [](const std::string& path) { EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false },
        { "a folder with something in it",
            [](const std::string& path) {
                std::filesystem::create_directory(path);
                test::writeFile(path + "/inside", "x");
            },
            false },
        { "a link to /dev/zero", [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); },
            false },
        { "a link to another file", [&](const std::string& path) { std::filesystem::create_symlink(elsewhere, path); },
            false },
        { "a read-only file",
            [](const std::string& path) {
                test::writeFile(path, "old contents");
                ::chmod(path.c_str(), 0444);
            },
            true },
    };
    int index = 0;
    for (auto& c : cases) {
        // Plain and atomic writes each get a newly made item, as the first write would already
        // have turned it into a regular file.
        for (auto options : { ns::WriteOptions::Plain, ns::WriteOptions::Atomic }) {
            SCOPED_TRACE(std::string(c.what) + (options == ns::WriteOptions::Atomic ? ", atomic" : ", plain"));
            auto path = at("item" + std::to_string(index++));
            c.make(path);
            auto answer = answerWithoutHanging<ns::ErrorOr<void>>(
                [path, options] { return fm().writeToFile(path, ns::Data::fromString("new contents"), options); },
                path);
            if (!answer) {
                ADD_FAILURE() << "the write blocked";
                continue;
            }
            auto written = std::move(*answer);
            // Only a plain write by an ordinary user is held back by the file's mode. It must
            // report that and leave the old contents; the atomic write goes on to the checks
            // below.
            if (c.readOnly && options == ns::WriteOptions::Plain && geteuid() != 0) {
                EXPECT_TRUE(failsWith(written, ns::NSFileWriteNoPermissionError));
                EXPECT_EQ(test::readFile(path), "old contents");
                continue;
            }
            ASSERT_TRUE(written.hasValue()) << written.error().description();
            std::error_code ec;
            // Looks at the entry without following links. Reading the contents alone could not
            // tell a replaced link from one that was written through.
            EXPECT_EQ(std::filesystem::symlink_status(path, ec).type(), std::filesystem::file_type::regular);
            EXPECT_EQ(test::readFile(path), "new contents");
        }
    }
    EXPECT_EQ(test::readFile(elsewhere), "another file's contents");
}

TEST_F(FileManagerTest, AtomicWriteNeverShowsAPartialFile)
{
    std::string path = at("shared");
    std::string small(10, 'a');
    // One mebibyte against 10 bytes: large enough that a write in place could be caught halfway,
    // and so different that any other length must come from an unfinished write.
    std::string large(1 << 20, 'b');
    // Puts a complete file in place before the reader starts, so that its first read already has
    // something to find.
    ASSERT_TRUE(fm().writeToFile(path, ns::Data::fromString(small), ns::WriteOptions::Atomic).hasValue());
    std::atomic<bool> done { false };
    std::atomic<int> torn { 0 };
    std::thread reader([&] {
        while (!done) {
            auto read = fm().contentsAtPath(path);
            // Lengths are compared instead of contents, which keeps the reader fast. A read that
            // fails is not counted, only one that returns some other length.
            if (read.hasValue() && read->length() != small.size() && read->length() != large.size())
                ++torn;
        }
    });
    // The loop starts with the large text and alternates, so each of the 50 writes replaces a file
    // of the other size.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(
            fm().writeToFile(path, ns::Data::fromString(i % 2 ? small : large), ns::WriteOptions::Atomic).hasValue());
    // The reader runs until this flag is set, and it must be joined before its count is read and
    // the locals it uses go away.
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

} // namespace
