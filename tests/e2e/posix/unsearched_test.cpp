// Places the run could not search, as users meet them: a search path that
// is not there or too long, a directory of a tree too long to enter or that
// the user may not list, a data file whose path is too long. Each is named
// once on standard output and in the error file, counted in the final
// summary, and the run ends with status 2 unless it found an error (1);
// folders a system keeps at the root of a volume are only counted.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/testutil.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

void bankFile(const std::string& path, bool damaged = false) {
  std::vector<std::string> args = {"file", "bank", path};
  if (damaged) args.insert(args.end(), {"--damage", "checksum"});
  const auto made = kvtest::runKvwrite(args);
  ASSERT_EQ(made.status, 0) << made.err;
}

// The lines of a run's output from `first` on.
Lines linesFrom(const std::string& text, const std::string& first) {
  const Lines all = kvtest::splitLines(text);
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == first) return Lines(all.begin() + long(i), all.end());
  return all;
}

Lines unableLines(const std::string& text) {
  Lines picked;
  for (const auto& line : kvtest::splitLines(text))
    if (line.rfind("unable to search `", 0) == 0) picked.push_back(line);
  return picked;
}

class Unsearched : public ::testing::Test {
 protected:
  // A directory below the data folder whose full path is `length` characters.
  std::string dirOfLength(size_t length, char fill) {
    std::string dir = data.path();
    while (dir.size() < length) {
      const size_t part = std::min<size_t>(length - dir.size() - 1, 120);
      dir += "/" + std::string(part, fill);
    }
    fs::create_directories(dir);
    return dir;
  }
  kvtest::TempDir data;
  kvtest::TempDir cwd;
};

TEST_F(Unsearched, PlacesThatCannotBeSearchedAreNamedCountedAndNotClean) {
  // Two nested directories of 120 characters: the bank file's path is too
  // long to be walked to, whichever way it is asked for.
  const std::string deep = dirOfLength(data.path().size() + 2 * 121, 'a');
  bankFile(deep + "/kvbanks.dat", true);
  // A directory that leaves room for "*.*" but not for a data file's name.
  const std::string no_room = dirOfLength(240, 'b');
  bankFile(no_room + "/kvbanks.dat");
  bankFile(data.file("kvbanks.dat"));  // and one that is checked, clean
  kvtest::writeFileText(data.file("plain.txt"), "x");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    Lines unable;
  };
  const std::string deep_typed = "./" + fs::relative(deep, data.path()).string();
  const Case cases[] = {
      {"tree walk", {data.path() + "/*"},
       {"unable to search `" + deep + "': path too long.",
        "unable to search `" + no_room + "/kvbanks.dat': path too long."}},
      {"search path too long, as typed", {"-e", deep_typed}, {"unable to search `" + deep_typed + "': path too long."}},
      {"absent search path", {data.file("nosuch")}, {"unable to search `" + data.file("nosuch") + "': no such directory."}},
      {"a file as search path", {data.file("plain.txt") + "/*"},
       {"unable to search `" + data.file("plain.txt") + "/*': not a directory."}},
      {"named once however often it is met", {data.file("nosuch"), "5", data.file("nosuch") + "/kvbanks.dat"},
       {"unable to search `" + data.file("nosuch") + "': no such directory."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = cwd.file("log.txt");
    std::vector<std::string> args = {"-e" + log};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = kvtest::runKvcheck(args, c.name.find("typed") != std::string::npos ? data.path() : cwd.path());
    EXPECT_EQ(r.status, 2) << r.out;
    // Named as met, then again with the errors listed at the end (-e).
    Lines twice = c.unable;
    twice.insert(twice.end(), c.unable.begin(), c.unable.end());
    EXPECT_EQ(unableLines(r.out), twice);
    EXPECT_EQ(unableLines(kvtest::readFileText(log)), c.unable);
    const std::string count = c.unable.size() == 1 ? "1 place" : std::to_string(c.unable.size()) + " places";
    const Lines out = kvtest::splitLines(r.out);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], count + " could not be searched.");
    EXPECT_EQ(out.back(), "No errors found.");
  }
}

TEST_F(Unsearched, SummaryWithNothingFoundAndStatusOneWhenAnErrorIsFound) {
  bankFile(data.file("kvbanks.dat"), true);
  auto r = kvtest::runKvcheck({"-l2", data.file("nosuch")}, cwd.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(linesFrom(r.out, "No Korvanta data files were found."),
            (Lines{"No Korvanta data files were found.", "1 place could not be searched.", "No errors found."}));

  // An error found outweighs a place not searched.
  r = kvtest::runKvcheck({"-l2", data.file("nosuch"), data.path()}, cwd.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(linesFrom(r.out, "1 place could not be searched."),
            (Lines{"1 place could not be searched.", "2 errors found."}));

  // A selection that names what is not there is no place unsearched.
  r = kvtest::runKvcheck({"-l2", data.path(), "5", "config"}, cwd.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("could not be searched"), std::string::npos) << r.out;
}

// Runs kvcheck as an ordinary user (nobody) from a copy of the program that
// user may run; skipped where the tests do not run as root.
class AsOrdinaryUser : public Unsearched {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    program = cwd.file("kvcheck");
    fs::copy_file(KVCHECK_BINARY, program);
    for (const std::string& dir : {data.path(), cwd.path()}) ::chmod(dir.c_str(), 0777);
    ::chmod(program.c_str(), 0755);
  }
  kvtest::RunResult runAsNobody(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
    all.insert(all.end(), args.begin(), args.end());
    return kvtest::runProgram("/usr/bin/setpriv", all, cwd.path());
  }
  std::string program;
};

TEST_F(AsOrdinaryUser, ADirectoryThatCannotBeListedIsNamedAndTheWalkGoesOn) {
  fs::create_directories(data.file("locked"));
  fs::create_directories(data.file("open"));
  bankFile(data.file("locked/kvbanks.dat"));
  bankFile(data.file("open/kvbanks.dat"));
  ::chmod(data.file("open").c_str(), 0755);
  ::chmod(data.file("locked").c_str(), 0700);
  const std::string log = cwd.file("log.txt");
  const auto r = runAsNobody({"-e" + log, data.path() + "/*"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  const Lines unable = {"unable to search `" + data.file("locked") + "': permission denied."};
  EXPECT_EQ(unableLines(r.out), (Lines{unable[0], unable[0]}));
  EXPECT_EQ(unableLines(kvtest::readFileText(log)), unable);
  EXPECT_NE(r.out.find("Checked 1 file:"), std::string::npos) << r.out;

  // The same directory as a search path of its own: named as typed.
  const auto alone = runAsNobody({data.file("locked") + "/"});
  EXPECT_EQ(alone.status, 2) << alone.out << alone.err;
  EXPECT_EQ(unableLines(alone.out), Lines{"unable to search `" + data.file("locked") + "/': permission denied."});
}

TEST_F(AsOrdinaryUser, SystemFoldersAtTheRootAreOnlyCounted) {
  for (const char* folder : {"lost+found", "System Volume Information", "$Recycle.Bin"}) {
    fs::create_directories(data.file(folder));
    ::chmod(data.file(folder).c_str(), 0700);
  }
  bankFile(data.file("kvbanks.dat"));
  const std::string log = cwd.file("log.txt");
  auto r = runAsNobody({"-e" + log, data.path() + "/*"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(unableLines(r.out), Lines{});
  EXPECT_EQ(unableLines(kvtest::readFileText(log)), Lines{});
  EXPECT_NE(r.out.find("3 places could not be searched."), std::string::npos) << r.out;
  // Named at the most detailed level.
  r = runAsNobody({"-l5", data.path() + "/*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(unableLines(r.out).size(), 3u) << r.out;
}

}  // namespace
