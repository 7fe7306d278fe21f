/*
 * Runs the page key functions against real files in a temporary folder and compares the returned
 * key, the text on disk and the mode bits. Each file test first puts the path into some state
 * (missing, keyless, FIFO, folder, foreign owner), then calls loadOrCreate() or reset() and checks
 * what was returned and what remains. The last two tests need no files: they cover comparison and
 * random text.
 */
#include "core/page_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace nimbrel {
namespace {

using testing::TempDir;

// Stream-buffer iterators skip no whitespace, so the trailing newline of the key file is part of
// the result. A file that cannot be opened reads as an empty string.
std::string contents(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
// EXPECT_EQ does not stop on a failed stat(), and the zeroed struct then gives mode 0.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(PageKeyTest, IsCreatedOnceInAPrivateFileAndKept) {
  TempDir dir;
  const std::string path = PageKey::pathBeside(dir / "Nimbrel/daemon.sock");
  EXPECT_EQ(path, dir / "Nimbrel/page-key");

  Result<std::string> first = PageKey::loadOrCreate(path);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(PageKey::wellFormed(first.value())) << first.value();
  // 32 random bytes are 256 bits: (256 + 5) / 6 = 43 characters, without padding.
  EXPECT_EQ(first.value().size(), 43u);
  EXPECT_EQ(contents(path), first.value() + "\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir / "Nimbrel"), 0700u);

  Result<std::string> again = PageKey::loadOrCreate(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), first.value()) << "kept across restarts";
}

TEST(PageKeyTest, AFileWithoutAKeyGetsANewOneAndALooseModeIsNarrowed) {
  TempDir dir;
  const std::string path = dir / "page-key";
  // All three fail wellFormed() on length alone: 0, 5 (once the newline is stripped) and 49
  // characters instead of 43. The file exists each time, so loadOrCreate() takes its replacing
  // path and renames the new key over it; linking would fail with EEXIST.
  for (const char* stored : {"", "short\n", "not a key at all, with spaces and more than 43 ch"}) {
    std::ofstream(path, std::ios::trunc) << stored;
    Result<std::string> key = PageKey::loadOrCreate(path);
    ASSERT_TRUE(key.ok()) << stored;
    EXPECT_TRUE(PageKey::wellFormed(key.value())) << stored;
    EXPECT_EQ(contents(path), key.value() + "\n") << stored;
  }
  // The last round left a well-formed key here, so this load only reads: the mode must narrow
  // while the text stays the same.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const std::string kept = contents(path);
  ASSERT_TRUE(PageKey::loadOrCreate(path).ok());
  EXPECT_EQ(contents(path), kept);
  EXPECT_EQ(modeOf(path), 0600u);
}

// What another program may leave at the key's path is refused at once, never waited on.
TEST(PageKeyTest, OnlyARegularFileOfTheUserIsRead) {
  TempDir dir;
  const std::string path = dir / "page-key";
  const std::string refused = "the page key " + path + " is not a file of this user; remove it";
  // No writer ever opens this FIFO. The non-blocking open returns at once, and the file type seen
  // by fstat() causes the refusal.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Result<std::string> key = PageKey::loadOrCreate(path);  // used to block in open()
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message, refused);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A folder can also be opened read-only, so it too gets as far as the regular-file check and
  // yields the same message.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  key = PageKey::loadOrCreate(path);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message, refused);
}

TEST(PageKeyTest, AFolderThatCannotBeWrittenIsAClearError) {
  // Root bypasses permission bits, so the write below would succeed and there would be no error to
  // check.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir dir;
  // Mode 0500 still allows lookups: reading finds no key file, which is no error, and the failure
  // comes only when the temporary file is created. That is why the message says "write" and not
  // "read". The mode is restored before the assertions, as a failed ASSERT leaves the test at
  // once.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  Result<std::string> key = PageKey::loadOrCreate(dir / "page-key");
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message,
            "cannot write the page key " + (dir / "page-key") + ": Permission denied");
}

TEST(PageKeyTest, ResetReplacesTheKeyWithAFreshPrivateOne) {
  TempDir dir;
  const std::string path = dir / "Nimbrel/page-key";
  Result<std::string> old = PageKey::loadOrCreate(path);
  ASSERT_TRUE(old.ok()) << old.error().message;
  // Loosens the old file, so that the 0600 expected below has to hold for the file that reset()
  // puts in its place.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const mode_t mask = ::umask(0);  // the new file's mode must not hang on the caller's umask
  Result<std::string> fresh = PageKey::reset(path);
  ::umask(mask);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_TRUE(PageKey::wellFormed(fresh.value())) << fresh.value();
  EXPECT_NE(fresh.value(), old.value());
  EXPECT_EQ(contents(path), fresh.value() + "\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(PageKey::loadOrCreate(path).value(), fresh.value()) << "the next start reads it";
  // Nothing is left behind but the key file itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "Nimbrel"),
                          std::filesystem::directory_iterator()),
            1);

  // Without a file yet, a reset makes one (and its folder).
  Result<std::string> first = PageKey::reset(dir / "Other/page-key");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(contents(dir / "Other/page-key"), first.value() + "\n");
  EXPECT_EQ(modeOf(dir / "Other"), 0700u);
}

// A reset replaces only the user's own key file: what another account or program put at the
// path stays where it is, untouched.
TEST(PageKeyTest, ResetRefusesAFileThatIsNotTheUsersOwnKeyFile) {
  TempDir dir;
  const std::string path = dir / "page-key";
  const std::string refused = "the page key " + path + " is not a file of this user; remove it";

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Result<std::string> key = PageKey::reset(path);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message, refused);
  // lstat() looks at the path itself without opening it, so checking the FIFO cannot block.
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "left in place";
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // The skip comes after the FIFO part, so that half runs for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const std::string stranger = "stranger's key, kept as it is\n";
  std::ofstream(path) << stranger;
  // Root can still open this file, so permissions do not stop the read; the refusal rests on the
  // owner differing from geteuid().
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  key = PageKey::reset(path);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message, refused);
  EXPECT_EQ(contents(path), stranger);
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
}

TEST(PageKeyTest, MatchesOnlyTheWholeKey) {
  const std::string key = randomBase64URL(PageKey::kRandomBytes);
  EXPECT_TRUE(PageKey::matches(key, key));
  // In order: empty, one character short, one too long, only the last character changed, and an
  // unrelated key of full length. The changed character is picked to differ from the real one,
  // whatever the random key ends in. For the empty text the comparison loop never runs, so the
  // length difference alone must refuse it.
  for (const std::string& other : {std::string(), key.substr(0, 42), key + "A",
                                   key.substr(0, 42) + (key[42] == 'A' ? "B" : "A"),
                                   randomBase64URL(PageKey::kRandomBytes)}) {
    EXPECT_FALSE(PageKey::matches(key, other)) << other;
  }
  // Two empty texts have equal length and no differing byte; only the early return for an empty
  // key makes this false.
  EXPECT_FALSE(PageKey::matches("", "")) << "an unset key admits nobody";
}

TEST(PageKeyTest, RandomTextsAreBase64URLOfTheirSizeAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // 12 bytes are 96 bits, exactly 16 characters with no bits left over.
    const std::string text = randomBase64URL(12);
    EXPECT_EQ(text.size(), 16u);
    EXPECT_EQ(text.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 50u);
  // Sizes that leave a partial group: 8 bits need 2 characters and 16 bits need 3, the last one
  // filled up with zero bits.
  EXPECT_EQ(randomBase64URL(1).size(), 2u);
  EXPECT_EQ(randomBase64URL(2).size(), 3u);
}

}  // namespace
}  // namespace nimbrel
