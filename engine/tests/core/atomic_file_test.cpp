/*
 * Checks replace_file_atomically, which writes new content to a temporary file beside the
 * destination and renames it into place. A ContentProducer feeds the content into a buffered
 * ByteSink, and the system calls go through a FileOperations object, which tests subclass to
 * record, disturb or fail single steps. Tests then look at the result, the destination's content
 * and the names left in the scratch directory. Together they fix the main rule: a reported failure
 * leaves the old file as it was, and no temporary stays behind.
 */
#include "atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/byte_files.h"
#include "test_support.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

using Produced = std::expected<void, SystemError>;

// Each piece becomes one write to the sink, so the piece sizes decide whether bytes wait in the
// buffer or go straight to the file. The first failed write is returned at once. The closure owns
// its pieces, so callers can pass temporaries.
ContentProducer writes(std::vector<std::string> pieces) {
  return [pieces = std::move(pieces)](ByteSink& sink) -> Produced {
    for (const std::string& piece : pieces) {
      if (auto written = sink.write(piece.data(), piece.size()); !written) return written;
    }
    return {};
  };
}

using test::read_all;
using test::write_all;

// Directory iteration also yields names that start with a dot, so a forgotten temporary shows up
// in the set.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class AtomicFileTest : public test::ScratchDirTest {
 protected:
  // The base class goes first because dest_ is built from its dir_.
  void SetUp() override {
    ScratchDirTest::SetUp();
    dest_ = dir_ / "graph.bin";
  }

  fs::path dest_;
};

TEST_F(AtomicFileTest, CreatesAndReplacesLeavingNoTemporary) {
  ASSERT_TRUE(replace_file_atomically(dest_, 16, writes({"first ", "version"})));
  EXPECT_EQ(read_all(dest_), "first version");
  // Pieces below, at and above the buffer size all arrive in order.
  const std::string big(40, 'x');
  ASSERT_TRUE(replace_file_atomically(dest_, 16, writes({"ab", std::string(16, 'c'), big, "z"})));
  EXPECT_EQ(read_all(dest_), "ab" + std::string(16, 'c') + big + "z");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"graph.bin"});
}

// The temporary belongs in the destination's own directory, so a missing directory already fails
// at the create step. The save does not make the directory itself.
TEST_F(AtomicFileTest, MissingDirectoryIsFileNotFoundAtCreate) {
  const auto result = replace_file_atomically(dir_ / "absent" / "graph.bin", 64, writes({"x"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::kFileNotFound);
  EXPECT_EQ(result.error().message(), "create: No such file or directory (os error 2)");
  EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(AtomicFileTest, ParentDirectoryDestinationFailsAtRenameAndCleansUp) {
  fs::create_directory(dir_ / "sub");
  // "sub/.." has no last component: the temporary lands in dir_ itself as
  // ".lumora.<pid>.<n>.tmp", and renaming a file onto a directory fails.
  const auto result = replace_file_atomically((dir_ / "sub" / "..").string(), 64, writes({"x"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::kIo);
  EXPECT_TRUE(result.error().message().starts_with("rename: ")) << result.error().message();
  // By the time the rename fails the temporary has been created, so this shows that it is removed
  // again.
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"sub"});
}

// The name is a dot, the destination's last component, the process id, a sequence number and
// ".tmp". It stays in the destination's directory because a rename cannot cross file systems. A
// trailing "/" or "/." is skipped when the last component is looked up.
TEST(TemporaryPathTest, NameRule) {
  EXPECT_EQ(temporary_path("dir/vectors.bin", 4242, 0), "dir/.vectors.bin.4242.0.tmp");
  EXPECT_EQ(temporary_path("vectors.bin", 4242, 7), ".vectors.bin.4242.7.tmp");
  EXPECT_EQ(temporary_path("/vectors.bin", 1, 2), "/.vectors.bin.1.2.tmp");
  EXPECT_EQ(temporary_path("a/b/", 1, 2), "a/.b.1.2.tmp");
  EXPECT_EQ(temporary_path("a/b/.", 1, 2), "a/.b.1.2.tmp");
  // No last component: "lumora" stands in and the name is appended.
  EXPECT_EQ(temporary_path("/", 1, 2), "/.lumora.1.2.tmp");
  EXPECT_EQ(temporary_path("a/..", 1, 2), "a/../.lumora.1.2.tmp");
  EXPECT_EQ(temporary_path("..", 1, 2), "../.lumora.1.2.tmp");
  EXPECT_EQ(temporary_path(".", 1, 2), "./.lumora.1.2.tmp");
}

TEST(TemporaryPathTest, NameLongerThanTheLimitIsCutToFit) {
  // ".<name>.1.2.tmp" is 255 bytes for a 246-byte name: kept whole.
  const std::string fits(246, 'f');
  EXPECT_EQ(temporary_path("d/" + fits, 1, 2), "d/." + fits + ".1.2.tmp");
  // The nine b's are exactly what must go: 255 bytes less the leading dot and the 8 bytes of
  // ".1.2.tmp" leaves 246 for the name.
  const std::string longest = std::string(246, 'a') + std::string(9, 'b');
  EXPECT_EQ(temporary_path("d/" + longest, 1, 2), "d/." + std::string(246, 'a') + ".1.2.tmp");
  // Both numbers have 20 digits, so this suffix takes 46 bytes and 208 bytes of the name remain.
  // The cut depends on the actual suffix length, not on a fixed allowance.
  const std::string big_suffix = ".18446744073709551615.18446744073709551615.tmp";
  EXPECT_EQ(temporary_path(longest, UINT64_MAX, UINT64_MAX),
            "." + longest.substr(0, 255 - 1 - big_suffix.size()) + big_suffix);
}

// The destination's name already fills the 255 bytes, so the temporary has to be cut while the
// final name stays whole. The second save goes through the same path with an existing file.
TEST_F(AtomicFileTest, LongestLegalNameIsSaved) {
  const fs::path longest = dir_ / std::string(255, 'n');
  ASSERT_TRUE(replace_file_atomically(longest, 16, writes({"first"})));
  ASSERT_TRUE(replace_file_atomically(longest, 16, writes({"second"})));
  EXPECT_EQ(read_all(longest), "second");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{std::string(255, 'n')});
}

// A null pointer with size 0 is a valid write, and a save without content still creates the file.
TEST_F(AtomicFileTest, EmptyPieceWithoutStorageWritesAnEmptyFile) {
  ASSERT_TRUE(replace_file_atomically(dest_, 16, [](ByteSink& sink) -> Produced {
    return sink.write(nullptr, 0);
  }));
  EXPECT_EQ(read_all(dest_), "");
}

TEST_F(AtomicFileTest, NulByteInTheDestinationTouchesNothing) {
  // Cut at the NUL, "victim\0.bin" would name "victim" and its temporary
  // ".victim": both must stay as they are.
  write_all(dir_ / "victim", "keep me");
  write_all(dir_ / ".victim", "keep me too");
  // The NUL is added as a counted string because a plain literal would end there. The std::string
  // keeps all the bytes, while a system call taking a C string would stop at "victim".
  const std::string destination = (dir_ / "victim").string() + std::string(1, '\0') + ".bin";
  const auto result = replace_file_atomically(destination, 16, writes({"evil"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "create: " + SystemError::from_errno(EINVAL).text);
  EXPECT_EQ(read_all(dir_ / "victim"), "keep me");
  EXPECT_EQ(read_all(dir_ / ".victim"), "keep me too");
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"victim", ".victim"}));
}

// The mode a save leaves, with or without an earlier file, under a umask.
struct ModeCase {
  const char* name;
  int existing_mode;  // -1: no earlier file
  mode_t umask;
  mode_t expected;
};

class SavedModeTest : public AtomicFileTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SavedModeTest, KeepsTheReplacedFilesModeOrFollowsTheUmask) {
  const ModeCase& c = GetParam();
  if (c.existing_mode >= 0) {
    write_all(dest_, "old");
    // Setting the mode explicitly gives exactly these bits, since a umask only affects files as
    // they are created.
    fs::permissions(dest_, static_cast<fs::perms>(c.existing_mode));
  }
  // The umask belongs to the whole process, so it is put back right after the save. A failing
  // ASSERT returns from the test, and before the restore it would leave the changed umask to later
  // tests.
  const mode_t previous = ::umask(c.umask);
  const auto result = replace_file_atomically(dest_, 16, writes({"new"}));
  ::umask(previous);
  ASSERT_TRUE(result) << result.error().message();
  struct stat status;
  ASSERT_EQ(::stat(dest_.c_str(), &status), 0);
  // The mask drops the file type bits and keeps the permissions with the set-user-id, set-group-id
  // and sticky bits.
  EXPECT_EQ(status.st_mode & 07777, c.expected);
  EXPECT_EQ(read_all(dest_), "new");
}

// A new file starts from 0666 less the umask: 022 gives 0644, 077 gives 0600 and 002 gives 0664.
// An existing file's mode wins over the umask, so 0664 survives 077 even though creation alone
// would leave 0600.
INSTANTIATE_TEST_SUITE_P(
    Modes, SavedModeTest,
    ::testing::Values(ModeCase{"Private", 0600, 022, 0600},
                      ModeCase{"ReadOnly", 0444, 022, 0444},
                      ModeCase{"GroupWritableUnderStrictUmask", 0664, 077, 0664},
                      ModeCase{"NewUnderUmask022", -1, 022, 0644},
                      ModeCase{"NewUnderUmask077", -1, 077, 0600},
                      ModeCase{"NewUnderUmask002", -1, 002, 0664}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AtomicFileTest, OwnerOfTheReplacedFileIsKeptWherePermitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  write_all(dest_, "old");
  // The rename installs a different file, so the owner and group survive only if they are copied
  // to it. The two ids differ from each other, so mixing them up would fail.
  ASSERT_EQ(::chown(dest_.c_str(), 4321, 8765), 0);
  ASSERT_TRUE(replace_file_atomically(dest_, 16, writes({"new"})));
  struct stat status;
  ASSERT_EQ(::stat(dest_.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 4321u);
  EXPECT_EQ(status.st_gid, 8765u);
}

// Records every operation and the temporary paths it was given.
class RecordingOperations : public FileOperations {
 public:
  // Each override logs first and then does the real work, so the save really happens and a failing
  // call would be logged too. The apply step is not overridden and leaves no entry.
  std::expected<int, SystemError> create(const std::string& path) override {
    log.push_back("create");
    created.push_back(path);
    return FileOperations::create(path);
  }
  std::expected<size_t, SystemError> write(int fd, const void* data, size_t size) override {
    log.push_back("write");
    return FileOperations::write(fd, data, size);
  }
  std::expected<void, SystemError> sync(int fd) override {
    log.push_back("sync");
    return FileOperations::sync(fd);
  }
  void close(int fd) override {
    log.push_back("close");
    FileOperations::close(fd);
  }
  std::expected<void, SystemError> rename(const std::string& from,
                                          const std::string& to) override {
    log.push_back("rename");
    return FileOperations::rename(from, to);
  }
  std::expected<void, SystemError> sync_directory(const std::string& directory) override {
    log.push_back("sync_directory " + directory);
    return FileOperations::sync_directory(directory);
  }

  std::vector<std::string> log;
  std::vector<std::string> created;
};

// Content is synced before the rename so that the destination's name cannot come to stand for data
// not yet on disk. Syncing the directory afterwards makes the rename itself durable. The ten bytes
// exceed the 8-byte buffer and go out in one write, which leaves nothing for the flush to add.
TEST_F(AtomicFileTest, StepsRunInOrderAndTheDirectoryIsSyncedLast) {
  RecordingOperations operations;
  ASSERT_TRUE(replace_file_atomically(dest_, 8, writes({"0123456789"}), operations));
  const std::vector<std::string> expected = {"create", "write",  "sync",
                                             "close",  "rename", "sync_directory " + dir_.string()};
  EXPECT_EQ(operations.log, expected);
}

// The child process reports through its exit code: 0 needs both saves to succeed and both
// temporary names to match. A plainly forked child would inherit the counter as earlier saves in
// this process had left it.
TEST_F(AtomicFileTest, TwoSavesInAFreshProcessUseSequenceNumbersZeroAndOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style re-executes this test alone in a new process, so
  // the process-wide counter starts from zero there.
  EXPECT_EXIT(
      {
        RecordingOperations operations;
        const bool saved = replace_file_atomically(dest_, 8, writes({"a"}), operations) &&
                           replace_file_atomically(dest_, 8, writes({"b"}), operations);
        const std::string pid = std::to_string(getpid());
        const bool named = operations.created.size() == 2 &&
                           operations.created[0] == (dir_ / (".graph.bin." + pid + ".0.tmp")) &&
                           operations.created[1] == (dir_ / (".graph.bin." + pid + ".1.tmp"));
        std::exit(saved && named ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(AtomicFileTest, PlantedSymbolicLinkIsNotFollowed) {
  const fs::path victim = dir_ / "victim";
  write_all(victim, "keep me");
  // Plants a link at the predictable temporary name just before creation.
  struct Planting : FileOperations {
    fs::path target;
    std::expected<int, SystemError> create(const std::string& path) override {
      // The link is made before the real create runs, so that call finds the name already taken.
      fs::create_symlink(target, path);
      return FileOperations::create(path);
    }
  } operations;
  operations.target = victim;
  const auto result = replace_file_atomically(dest_, 8, writes({"evil"}), operations);
  ASSERT_FALSE(result);
  // ELOOP is what open reports for a symbolic link it was told not to follow.
  EXPECT_EQ(result.error().message(), "create: " + SystemError::from_errno(ELOOP).text);
  EXPECT_EQ(read_all(victim), "keep me");
  // The planted link is gone too, and no destination was made.
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"victim"});
}

TEST_F(AtomicFileTest, InterruptedAndShortWritesAreCompleted) {
  // Every other call is interrupted; the others accept at most 3 bytes.
  struct Flaky : FileOperations {
    int calls = 0;
    std::expected<size_t, SystemError> write(int fd, const void* data, size_t size) override {
      // The first call is interrupted, the second takes up to 3 bytes, and so on. The 50-byte
      // piece alone needs 17 accepted writes, sixteen of 3 bytes and one of 2, so a writer that
      // lost its position or gave up on EINTR would damage the content.
      if (++calls % 2 == 1) return std::unexpected(SystemError::from_errno(EINTR));
      return FileOperations::write(fd, data, std::min<size_t>(size, 3));
    }
  } operations;
  const std::string big(50, 'b');
  ASSERT_TRUE(replace_file_atomically(dest_, 8, writes({"abcde", big, "xyz"}), operations));
  EXPECT_EQ(read_all(dest_), "abcde" + big + "xyz");
}

// One step made to fail; the rest behave normally.
enum class Fault { kCreate, kApply, kWriteError, kWriteZero, kSync, kRename, kSyncDirectory };

// The chosen step returns its error without calling the real operation, so it has no effect on
// disk. Each step gets its own errno value where it can, which lets the expected message tell the
// steps apart.
class FailingOperations : public FileOperations {
 public:
  explicit FailingOperations(Fault fault) : fault_(fault) {}
  std::expected<int, SystemError> create(const std::string& path) override {
    if (fault_ == Fault::kCreate) return std::unexpected(SystemError::from_errno(EACCES));
    return FileOperations::create(path);
  }
  std::expected<void, SystemError> apply(int fd, const Attributes& attributes) override {
    if (fault_ == Fault::kApply) return std::unexpected(SystemError::from_errno(EROFS));
    return FileOperations::apply(fd, attributes);
  }
  std::expected<size_t, SystemError> write(int fd, const void* data, size_t size) override {
    if (fault_ == Fault::kWriteError) return std::unexpected(SystemError::from_errno(ENOSPC));
    // Zero bytes without an error is no progress. It has to end as a failure, since simply trying
    // again would never finish here.
    if (fault_ == Fault::kWriteZero) return 0;
    return FileOperations::write(fd, data, size);
  }
  std::expected<void, SystemError> sync(int fd) override {
    if (fault_ == Fault::kSync) return std::unexpected(SystemError::from_errno(EIO));
    return FileOperations::sync(fd);
  }
  std::expected<void, SystemError> rename(const std::string& from,
                                          const std::string& to) override {
    if (fault_ == Fault::kRename) return std::unexpected(SystemError::from_errno(EXDEV));
    return FileOperations::rename(from, to);
  }
  std::expected<void, SystemError> sync_directory(const std::string& directory) override {
    // This step comes after the rename, so the new content is already under the destination's name
    // when it fails.
    if (fault_ == Fault::kSyncDirectory) return std::unexpected(SystemError::from_errno(EIO));
    return FileOperations::sync_directory(directory);
  }

 private:
  Fault fault_;
};

struct FaultCase {
  const char* name;
  Fault fault;
  std::vector<std::string> pieces;  // written through a 16-byte buffer
  std::string message;              // empty: the save succeeds
};

class InjectedFaultTest : public AtomicFileTest,
                          public ::testing::WithParamInterface<FaultCase> {};

// A reported failure means the destination is unchanged; a fault after the
// rename is no failure, as the new content is already in place.
TEST_P(InjectedFaultTest, FailureLeavesTheDestinationIntactSuccessReplacesIt) {
  const FaultCase& c = GetParam();
  // The earlier content gives the failing cases something to preserve; an absent file could not
  // show that it was left alone.
  write_all(dest_, "previous content");
  FailingOperations operations(c.fault);
  const auto result = replace_file_atomically(dest_, 16, writes(c.pieces), operations);
  if (c.message.empty()) {
    ASSERT_TRUE(result) << result.error().message();
    std::string all;
    for (const std::string& piece : c.pieces) all += piece;
    EXPECT_EQ(read_all(dest_), all);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::kIo);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(read_all(dest_), "previous content");
  }
  // Holds for both outcomes: a successful save renames its temporary away, a failed one removes
  // it.
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"graph.bin"});
}

// The wording comes from the system's own error text, so the expected messages do not depend on
// one platform's phrasing.
const std::string kEnospc = SystemError::from_errno(ENOSPC).text;
const std::string kEio = SystemError::from_errno(EIO).text;

// The message prefix names the step that was running. The same failing write reads "write: " while
// the producer is still handing over pieces and "flush: " once only buffered bytes remain. The
// text for a zero-byte write also differs between a direct write and emptying the buffer.
INSTANTIATE_TEST_SUITE_P(
    Steps, InjectedFaultTest,
    ::testing::Values(
        FaultCase{"Create", Fault::kCreate, {"x"}, "create: " + SystemError::from_errno(EACCES).text},
        // Giving the new file the destination's mode and owner is part of creating it.
        FaultCase{"Apply", Fault::kApply, {"x"}, "create: " + SystemError::from_errno(EROFS).text},
        // A piece larger than the buffer goes straight to the file.
        FaultCase{"WriteDirect", Fault::kWriteError, {std::string(40, 'x')}, "write: " + kEnospc},
        FaultCase{"WriteDirectZero", Fault::kWriteZero, {std::string(40, 'x')},
                  "write: failed to write whole buffer"},
        // The second piece does not fit beside the first: the buffer empties.
        FaultCase{"WriteBufferedZero", Fault::kWriteZero, {std::string(10, 'x'), std::string(10, 'y')},
                  "write: failed to write the buffered data"},
        // Content that fits the buffer first reaches the file at the flush.
        FaultCase{"Flush", Fault::kWriteError, {"small"}, "flush: " + kEnospc},
        FaultCase{"FlushZero", Fault::kWriteZero, {"small"}, "flush: failed to write the buffered data"},
        FaultCase{"Sync", Fault::kSync, {"small"}, "sync: " + kEio},
        FaultCase{"Rename", Fault::kRename, {"small"}, "rename: " + SystemError::from_errno(EXDEV).text},
        FaultCase{"SyncDirectory", Fault::kSyncDirectory, {"new"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Ten bytes do not fit the 4-byte buffer, so the write fails while the producer is running.
TEST_F(AtomicFileTest, ProducerIgnoringAWriteFailureStillFails) {
  write_all(dest_, "previous content");
  FailingOperations operations(Fault::kWriteError);
  const auto result = replace_file_atomically(
      dest_, 4,
      [](ByteSink& sink) -> Produced {
        (void)sink.write("0123456789", 10);
        // The producer claims success, so the failure must be remembered by the sink's side;
        // otherwise a truncated file would replace the old one.
        return {};
      },
      operations);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "write: " + kEnospc);
  EXPECT_EQ(read_all(dest_), "previous content");
}

}  // namespace
}  // namespace lumora
