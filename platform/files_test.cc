/*
 * Runs the file services against a real file system and compares results and exact error texts.
 * Each FilesTest case gets a fresh private directory as root_, builds its files below it with
 * plain system calls, then calls the service under test. Removal tests install a recording or
 * refusing hook in the process-wide testing::fileCheck, which TearDown clears before it deletes
 * root_. Changes to the environment, umask and working directory are undone by scoped objects, so
 * that a failed ASSERT, which returns early, can't leak them into later tests.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/executable.h"
#include "platform/testing/scoped_env.h"
#include "platform/platform_test_support.h"

namespace platform {
namespace {

using platform::testing::ScopedEnv;

// The stream is a temporary, closed at the end of its statement, so the content is written before
// the mode changes. That order lets mode 0 work, and chmod, unlike creation, ignores the umask.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = makePrivateTempDir("platform_files_test");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    root_ = *dir;
  }
  void TearDown() override {
    // The hooks capture locals of the test body by reference, and those are gone by now, so the
    // hook must not outlive the test.
    testing::fileCheck = nullptr;
    // The quotes keep the path one shell word. rm deletes symbolic links themselves, so link
    // targets outside the tree stay.
    std::system(("rm -rf '" + root_ + "'").c_str());
  }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  std::string root_;
};

// Unset and empty both fall back to "/tmp". Trailing slashes are dropped, so "/var/tmp//" gives
// "/var/tmp", but the root directory keeps its only one.
TEST(TempDirTest, FollowsTMPDIRWhenItHoldsText) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string want;
  } cases[] = {
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {"/var/tmp", "/var/tmp"},
      {"/var/tmp//", "/var/tmp"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(tempDir(), c.want) << "TMPDIR=" << c.tmpdir.value_or("(unset)");
  }
}

// Two calls with the same prefix must give different directories, so the name needs a part of its
// own after the prefix.
TEST_F(FilesTest, PrivateTempDirIsNewAndOwnerOnly) {
  ScopedEnv env("TMPDIR", root_);
  auto a = makePrivateTempDir("probe_");
  auto b = makePrivateTempDir("probe_");
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_NE(*a, *b);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The size
  // check below then proves that something follows the prefix.
  EXPECT_EQ(a->rfind(root_ + "/probe_", 0), 0u) << *a;
  EXPECT_GT(a->size(), (root_ + "/probe_").size());
  struct stat st;
  // lstat doesn't follow links, so a link to a directory would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(a->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A prefix with a slash would name a place below another directory, and is refused.
  auto bad = makePrivateTempDir("a/b");
  EXPECT_FALSE(bad.ok());
}

TEST_F(FilesTest, PrivateTempDirMakesMissingParentsOpenToAll) {
  // The parents' bits are 0755 less the umask; fix it for the test.
  mode_t oldMask = ::umask(022);
  // The umask belongs to the whole process. The destructor puts it back even when an ASSERT leaves
  // the test early.
  struct RestoreMask {
    mode_t mask;
    ~RestoreMask() { ::umask(mask); }
  } restore{oldMask};
  // None of a, b and c exists yet. The trailing slash must not show up doubled in the result.
  ScopedEnv env("TMPDIR", path("a/b/c/"));
  auto made = makePrivateTempDir("probe_");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->rfind(path("a/b/c/probe_"), 0), 0u) << *made;
  for (const char* parent : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::stat(path(parent).c_str(), &st), 0) << parent;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << parent;
    // The mask 07777 takes in the set-id and sticky bits too, so a stray one fails the test. With
    // umask 022, 0755 stays 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << parent;
  }
  struct stat st;
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A file in the way fails the creation, and nothing is made past it.
  writeFile(path("file"), "x");
  // "file" is a regular file, so no directory can be made below it and the system's "not a
  // directory" must come through.
  ScopedEnv blocked("TMPDIR", path("file/sub"));
  auto failed = makePrivateTempDir("probe_");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().ends_with(": not a directory")) << failed.error().message();
}

TEST_F(FilesTest, OwnDirectoryIsRemovedOnlyWhenItQualifies) {
  ::mkdir(path("elsewhere").c_str(), 0700);
  writeFile(path("elsewhere/precious"), "p");
  ::mkdir(path("tmp").c_str(), 0700);
  // The directory is deliberately not empty: a removal that succeeds has to descend through sub to
  // the file in it.
  auto makeOwn = [&](const std::string& rel) {
    ::mkdir(path(rel).c_str(), 0700);
    ::mkdir(path(rel + "/sub").c_str(), 0700);
    writeFile(path(rel + "/sub/socket"), "s");
  };
  makeOwn("tmp/own");
  ::symlink(path("elsewhere").c_str(), path("tmp/link").c_str());
  writeFile(path("tmp/file"), "f");
  // Giving a directory to another user takes root's rights, so the ownership case runs only then.
  const bool root = ::geteuid() == 0;
  if (root) {
    makeOwn("tmp/foreign");
    ASSERT_EQ(::chown(path("tmp/foreign").c_str(), 65534, 65534), 0);
  }

  std::vector<std::pair<std::string, std::string>> seen;
  // Records each call and allows it, so the hook can't be the cause of a refusal below.
  testing::fileCheck = [&](const std::string& op, const std::string& p) {
    seen.emplace_back(op, p);
    return core::Error();
  };
  // Names that aren't a single plain component are refused before anything is opened, hence
  // "remove" rather than "open" in their errors. "own/sub" exists at that point and is refused all
  // the same; "own" comes last because its removal takes sub along.
  struct Case {
    std::string name;
    std::string error;  // empty: removed
  } cases[] = {
      {"link", "open " + path("tmp/link") + ": not a directory"},
      {"file", "open " + path("tmp/file") + ": not a directory"},
      {"missing", "open " + path("tmp/missing") + ": no such file or directory"},
      {"", "remove " + path("tmp") + "/: not a plain name"},
      {".", "remove " + path("tmp/.") + ": not a plain name"},
      {"..", "remove " + path("tmp/..") + ": not a plain name"},
      {"own/sub", "remove " + path("tmp/own/sub") + ": not a plain name"},
      {"own", ""},
  };
  for (const auto& c : cases) {
    core::Error err = removeOwnDirectoryIn(path("tmp"), c.name);
    EXPECT_EQ(err.message(), c.error) << c.name;
  }
  EXPECT_FALSE(statOk(path("tmp/own")));
  EXPECT_TRUE(statOk(path("tmp/link")));
  EXPECT_TRUE(statOk(path("elsewhere/precious")));
  EXPECT_TRUE(statOk(path("tmp/file")));
  // Unlike a tree removal, none of it passes the file hook.
  EXPECT_TRUE(seen.empty()) << seen.size() << " checks, the first " << seen.front().first << " " << seen.front().second;

  // The refusal must come before any entry is deleted, so the file two levels down is checked as
  // well.
  if (root) {
    core::Error err = removeOwnDirectoryIn(path("tmp"), "foreign");
    EXPECT_EQ(err.message(), "remove " + path("tmp/foreign") + ": belongs to another user");
    EXPECT_TRUE(statOk(path("tmp/foreign/sub/socket")));
  }
}

TEST_F(FilesTest, LinksAreReadAsStoredAndFilesComparedByIdentity) {
  ::mkdir(path("d").c_str(), 0700);
  ::symlink("d/../d", path("rel").c_str());
  ::symlink(path("d").c_str(), path("abs").c_str());
  // The stored text comes back unresolved, though "d/../d" and "d" lead to the same directory.
  auto target = readLink(path("rel"));
  ASSERT_TRUE(target.ok()) << target.error().message();
  EXPECT_EQ(*target, "d/../d");
  // A target of 1001 characters shows that long links aren't cut to a small buffer.
  std::string longTarget = "/" + std::string(1000, 'x');
  ::symlink(longTarget.c_str(), path("long").c_str());
  EXPECT_EQ(readLink(path("long")).value(), longTarget);
  // readlink on something that isn't a link fails with EINVAL, whose text is expected here.
  EXPECT_EQ(readLink(path("d")).error().message(), "readlink " + path("d") + ": invalid argument");

  // Links are followed and spelling doesn't count: "abs" and "//d/" both reach d. A missing file
  // has no identity, so it doesn't even equal itself.
  EXPECT_TRUE(sameFile(path("d"), path("abs")));
  EXPECT_TRUE(sameFile(path("d"), root_ + "//d/"));
  EXPECT_FALSE(sameFile(path("d"), root_));
  EXPECT_FALSE(sameFile(path("missing"), path("missing")));
}

TEST_F(FilesTest, RemoveTreeRemovesEverythingBelow) {
  ::mkdir(path("t").c_str(), 0700);
  ::mkdir(path("t/sub").c_str(), 0700);
  ::mkdir(path("t/sub/deeper").c_str(), 0700);
  ::mkdir(path("t/empty").c_str(), 0700);
  writeFile(path("t/a"), "a");
  // Deleting an entry needs write permission on its directory, not on the file, so mode 0 is no
  // obstacle.
  writeFile(path("t/sub/b"), "b", 0);  // unreadable files go as well
  writeFile(path("t/sub/deeper/c"), "c");

  std::vector<std::pair<std::string, std::string>> seen;
  testing::fileCheck = [&](const std::string& op, const std::string& p) {
    seen.emplace_back(op, p);
    return core::Error();
  };
  EXPECT_TRUE(removeTree(path("t")).ok());
  EXPECT_FALSE(statOk(path("t")));

  // Every directory is opened before its entries go, and every entry
  // passes the hook before it is removed, the top directory last.
  std::set<std::pair<std::string, std::string>> want = {
      {"open", path("t")},
      {"open", path("t/sub")},
      {"open", path("t/sub/deeper")},
      {"open", path("t/empty")},
      {"remove", path("t/a")},
      {"remove", path("t/sub")},
      {"remove", path("t/sub/b")},
      {"remove", path("t/sub/deeper")},
      {"remove", path("t/sub/deeper/c")},
      {"remove", path("t/empty")},
      {"remove", path("t")},
  };
  // Comparing sets leaves the order of siblings open, since a directory lists its entries in no
  // fixed order. The size check then rules out repeated calls: 4 opens and 7 removals make 11.
  EXPECT_EQ(std::set(seen.begin(), seen.end()), want);
  EXPECT_EQ(seen.size(), want.size());
  // front and back below are undefined on an empty vector, so the test has to stop here.
  ASSERT_FALSE(seen.empty());
  using Call = std::pair<std::string, std::string>;
  EXPECT_EQ(seen.front(), Call("open", path("t")));
  EXPECT_EQ(seen.back(), Call("remove", path("t")));
}

// A file, a link or an empty directory given as the top path goes without a hook call, whereas
// t/empty inside a tree passes the hook twice. A missing path counts as removed.
TEST_F(FilesTest, RemoveTreeRemovesSimplePathsWithoutTheHook) {
  ::mkdir(path("empty").c_str(), 0700);
  writeFile(path("file"), "x");
  ::mkdir(path("target").c_str(), 0700);
  writeFile(path("target/keep"), "keep");
  ::symlink(path("target").c_str(), path("link").c_str());

  int calls = 0;
  // Refuses everything, so a single consultation would show both in the count and as a failed
  // removal.
  testing::fileCheck = [&](const std::string&, const std::string&) {
    ++calls;
    return core::Error::New("refused");
  };
  for (const char* p : {"empty", "file", "link", "missing"}) {
    EXPECT_TRUE(removeTree(path(p)).ok()) << p;
    EXPECT_FALSE(statOk(path(p))) << p;
  }
  EXPECT_EQ(calls, 0);
  // The link went, not what it pointed at.
  EXPECT_TRUE(statOk(path("target/keep")));
}

// A directory can be removed only when empty, so the disappearance of t proves that all three
// links went, the dangling one included.
TEST_F(FilesTest, RemoveTreeNeverFollowsLinksInside) {
  ::mkdir(path("outside").c_str(), 0700);
  writeFile(path("outside/precious"), "p");
  ::mkdir(path("t").c_str(), 0700);
  ::symlink(path("outside").c_str(), path("t/dirlink").c_str());
  ::symlink(path("outside/precious").c_str(), path("t/filelink").c_str());
  ::symlink("/nonexistent", path("t/dangling").c_str());

  EXPECT_TRUE(removeTree(path("t")).ok());
  EXPECT_FALSE(statOk(path("t")));
  EXPECT_TRUE(statOk(path("outside/precious")));
}

TEST_F(FilesTest, RemoveTreeStopsAtTheHooksRefusal) {
  ::mkdir(path("t").c_str(), 0700);
  writeFile(path("t/guarded"), "g");
  const core::Error refusal = core::Error::New("not under the temp dir");

  struct Case {
    std::string op;
  } cases[] = {{"open"}, {"remove"}};
  // Both rounds use the same tree, so the first refusal must leave it whole for the second.
  // Refusing "open" stops before the listing; refusing "remove" lets t be opened and stops at
  // guarded.
  for (const auto& c : cases) {
    testing::fileCheck = [&](const std::string& op, const std::string&) {
      return op == c.op ? refusal : core::Error();
    };
    core::Error err = removeTree(path("t"));
    // The hook's error comes back as it is, without an added operation or path.
    EXPECT_EQ(err, refusal) << c.op << ": " << err.message();
    EXPECT_TRUE(statOk(path("t/guarded"))) << c.op;
  }
}

TEST_F(FilesTest, StatAndReadFile) {
  // The explicit length counts 5 bytes for the line, the NUL and 6 for "binary". Without it the
  // string would end at the NUL, and the test would miss a read that stops there.
  writeFile(path("f"), std::string("line\n\0binary", 12));
  EXPECT_TRUE(statOk(path("f")));
  EXPECT_TRUE(statOk(root_));
  EXPECT_FALSE(statOk(path("missing")));

  auto content = readFile(path("f"));
  ASSERT_TRUE(content.ok()) << content.error().message();
  EXPECT_EQ(*content, std::string("line\n\0binary", 12));

  auto missing = readFile(path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + path("missing") + ": no such file or directory");
}

TEST_F(FilesTest, LookPathFollowsExecRules) {
  ::mkdir(path("a").c_str(), 0700);
  ::mkdir(path("b").c_str(), 0700);
  ::mkdir(path("c").c_str(), 0700);
  writeFile(path("a/tool"), "#!/bin/sh\n", 0644);  // not executable: skipped
  ::mkdir(path("b/tool").c_str(), 0755);          // a directory: skipped
  writeFile(path("c/tool"), "#!/bin/sh\n", 0755);
  writeFile(path("c/only"), "#!/bin/sh\n", 0755);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The relative cases need root_ as working directory.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  // Leaves root_ before TearDown deletes it, also after a failed ASSERT. It keeps only a pointer,
  // so cwd has to be declared first and outlive it.
  struct RestoreCwd {
    const char* dir;
    ~RestoreCwd() { (void)::chdir(dir); }
  } restore{cwd};

  // Empty elements of PATH stand for the working directory. In the first case a/tool lacks the
  // execute bit and b/tool is a directory, so the search goes on to c/tool. "c/only" contains a
  // slash, so PATH plays no part and the relative name comes back unchanged.
  struct Case {
    std::string pathVar;
    std::string name;
    std::string want;  // empty: not found
  } cases[] = {
      {path("a") + ":" + path("b") + ":" + path("c"), "tool", path("c/tool")},
      {path("c") + ":" + path("a"), "only", path("c/only")},
      {path("a") + ":" + path("b"), "tool", ""},
      {"::" + path("a"), "c", ""},  // "c" in the working directory is a directory
      {path("a") + "::", "c/only", "c/only"},
      {path("a"), path("a/tool"), path("a/tool")},  // a name with "/" is taken as is
      {path("a"), path("a/none"), ""},
      {path("a"), "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env("PATH", c.pathVar);
    auto got = lookPath(c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.name << " in " << c.pathVar << " gave " << (got.ok() ? *got : "");
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name << " in " << c.pathVar;
    }
  }
  {
    // A file that matches by name but can't be executed gives the same error as no match.
    ScopedEnv env("PATH", path("a"));
    auto got = lookPath("tool");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "look path tool: executable file not found in $PATH");
  }
  {
    // Only the working directory is searched here, and "only" lies in c, not in root_ itself.
    ScopedEnv env("PATH", "::");
    auto got = lookPath("only");
    EXPECT_FALSE(got.ok());
  }
}

TEST_F(FilesTest, CreateExclusiveMakesANewFileOnly) {
  // The umask can be read only by setting it, so it is set and put back at once.
  const mode_t mask = ::umask(0022);
  ::umask(mask);
  auto file = createExclusive(path("log"), 0666);
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ((*file)->name(), path("log"));
  EXPECT_TRUE((*file)->write("one ").error.ok());
  // The count covers this call alone, 3 bytes, though the file then holds 7.
  const WriteCount w = (*file)->write("two");
  EXPECT_EQ(w.count, 3u);
  EXPECT_TRUE((*file)->sync().ok());
  EXPECT_EQ(*readFile(path("log")), "one two");
  struct stat st;
  ASSERT_EQ(::stat(path("log").c_str(), &st), 0);
  // The requested mode is cut by the umask: with 022, 0666 becomes 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // Whatever is there already, a dangling link included, stays as it is.
  ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
  // Following the dangling link would create "nowhere"; the check after the loop shows that it
  // wasn't made.
  for (const std::string& taken : {path("log"), path("dangling")}) {
    auto again = createExclusive(taken, 0666);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "open " + taken + ": file exists");
  }
  EXPECT_EQ(*readFile(path("log")), "one two");
  EXPECT_FALSE(statOk(path("nowhere")));
  EXPECT_EQ(createExclusive(path("no/dir"), 0666).error().message(),
            "open " + path("no/dir") + ": no such file or directory");
}

TEST_F(FilesTest, ReplaceSymlinkReplacesOnlyALink) {
  // Calls readlink directly, so the check doesn't lean on the service's own readLink. The system
  // adds no terminating NUL, hence the length from n.
  auto target = [](const std::string& p) {
    char buf[256];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("(no link)") : std::string(buf, static_cast<size_t>(n));
  };
  // The first call finds nothing at the path and creates the link; the second finds a link and
  // replaces it.
  EXPECT_TRUE(replaceSymlink("first", path("link")).ok());
  EXPECT_EQ(target(path("link")), "first");
  EXPECT_TRUE(replaceSymlink("second", path("link")).ok());
  EXPECT_EQ(target(path("link")), "second");

  writeFile(path("mine"), "keep me");
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  for (const std::string& taken : {path("mine"), path("dir")}) {
    EXPECT_EQ(replaceSymlink("x", taken).message(), "symlink " + taken + ": file exists");
  }
  EXPECT_EQ(*readFile(path("mine")), "keep me");
  struct stat st;
  ASSERT_EQ(::lstat(path("dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(PathTest, AbsoluteAndJoinedPaths) {
  const std::string cwd = *currentDirectory();
  ASSERT_TRUE(isAbsolutePath(cwd));
  // An absolute path comes back uncleaned, its ".." kept. A relative one is joined to the working
  // directory and cleaned, so "a/../b" ends in "/b".
  struct Case {
    std::string in;
    std::string absolute;
  } cases[] = {
      {"/already/abs/../kept", "/already/abs/../kept"},
      {"rel", cwd + "/rel"},
      {"./a//b/./c/", cwd + "/a/b/c"},
      {"a/../b", cwd + "/b"},
      {".", cwd},
  };
  for (const Case& c : cases) {
    // front needs a non-empty string, so an empty input can't be added to these cases.
    EXPECT_EQ(isAbsolutePath(c.in), c.in.front() == '/') << c.in;
    EXPECT_EQ(*absolutePath(c.in), c.absolute) << c.in;
  }
  // A separator is added only where dir lacks one, and an empty dir adds none, so the name stays
  // relative.
  EXPECT_EQ(joinPath("/tmp", "x"), "/tmp/x");
  EXPECT_EQ(joinPath("/tmp/", "x"), "/tmp/x");
  EXPECT_EQ(joinPath("", "x"), "x");
}

TEST(CommandLineTest, ArgumentsAsStarted) {
  const std::vector<std::string> args = commandLineArguments();
  ASSERT_FALSE(args.empty());
  // The texts are compared as they are, so another spelling of the same program path fails.
  EXPECT_EQ(args[0], testing::selfPath);
}

}  // namespace
}  // namespace platform
