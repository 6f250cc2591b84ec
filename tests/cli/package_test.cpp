// The Debian package, built by CPack into a scratch folder and unpacked there
// with dpkg -x. It is never installed on the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "nostr/nip19.h"
#include "support/run_program.h"

namespace qb::cli {
namespace {

namespace fs = std::filesystem;
using qb::testing::ProgramResult;
using qb::testing::runProgram;

const std::string kBuild = QB_BINARY_DIR;

std::string readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a program found on PATH.
ProgramResult run(const std::vector<std::string>& argv) {
  std::vector<std::string> args = {"-c", "exec \"$@\"", "sh"};
  args.insert(args.end(), argv.begin(), argv.end());
  return runProgram("/bin/sh", args);
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qb-package-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
  }
  void TearDown() override { fs::remove_all(scratch_); }
  fs::path scratch_;
};

TEST_F(Package, DebHoldsTheProgramItsPagesAndItsLibrariesAsDependencies) {
  auto built = runProgram(QB_CPACK, {"--config", kBuild + "/CPackConfig.cmake", "-B", (scratch_ / "out").string()});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  fs::path deb;
  for (const auto& e : fs::directory_iterator(scratch_ / "out"))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_FALSE(deb.empty()) << built.out;

  // Exactly the program, its manual page and the three completions.
  auto list = run({"dpkg-deb", "--contents", deb.string()});
  ASSERT_EQ(list.status, 0) << list.err;
  std::set<std::string> files;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == 'd') continue;  // folders
    files.insert(line.substr(line.rfind(' ') + 1));
  }
  const std::set<std::string> want = {
      "./usr/bin/quillbox",
      "./usr/share/man/man1/quillbox.1",
      "./usr/share/bash-completion/completions/quillbox",
      "./usr/share/zsh/site-functions/_quillbox",
      "./usr/share/fish/vendor_completions.d/quillbox.fish",
  };
  EXPECT_EQ(files, want);

  // The runtime libraries the executable links, by their Debian packages.
  auto depends = run({"dpkg-deb", "--field", deb.string(), "Depends"});
  ASSERT_EQ(depends.status, 0) << depends.err;
  for (const char* lib : {"libsecp256k1", "libsodium", "libcurl", "libssl", "libc6", "libstdc++"})
    EXPECT_NE(depends.out.find(lib), std::string::npos) << lib << " missing from: " << depends.out;
  auto name = run({"dpkg-deb", "--field", deb.string(), "Package"});
  EXPECT_EQ(name.out, "quillbox\n");

  // Unpacked, the program runs and the pages are the ones built here.
  const fs::path root = scratch_ / "root";
  auto unpacked = run({"dpkg", "-x", deb.string(), root.string()});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  auto keygen = runProgram((root / "usr/bin/quillbox").string(), {"keygen"});
  EXPECT_EQ(keygen.status, 0) << keygen.err;
  ASSERT_FALSE(keygen.out.empty());
  EXPECT_TRUE(nostr::decodeNsec(keygen.out.substr(0, keygen.out.size() - 1))) << keygen.out;
  EXPECT_EQ(readFile(root / "usr/share/man/man1/quillbox.1"), readFile(kBuild + "/quillbox.1"));
  EXPECT_EQ(readFile(root / "usr/share/bash-completion/completions/quillbox"),
            readFile(kBuild + "/completions/quillbox"));
  EXPECT_EQ((fs::status(root / "usr/bin/quillbox").permissions() & fs::perms::owner_exec), fs::perms::owner_exec);
}

}  // namespace
}  // namespace qb::cli
