// The Debian package, built by CPack into a scratch folder and unpacked there
// with dpkg -x. It is never installed on the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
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

// The files a package installs, folders left out.
std::set<std::string> contents(const fs::path& deb) {
  auto list = run({"dpkg-deb", "--contents", deb.string()});
  EXPECT_EQ(list.status, 0) << list.err;
  std::set<std::string> files;
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == 'd') continue;
    files.insert(line.substr(line.rfind(' ') + 1));
  }
  return files;
}

// Whether the executable still carries debug information or a symbol table.
bool hasDebugInfo(const fs::path& exe) {
  auto sections = run({"readelf", "-S", "--wide", exe.string()});
  EXPECT_EQ(sections.status, 0) << sections.err;
  return sections.out.find(".debug_") != std::string::npos || sections.out.find(".symtab") != std::string::npos;
}

TEST_F(Package, DebsHoldStrippedProgramsTheirPagesAndTheirLibrariesAsDependencies) {
  auto built = runProgram(QB_CPACK, {"--config", kBuild + "/CPackConfig.cmake", "-B", (scratch_ / "out").string()});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  std::map<std::string, fs::path> debs;  // by package name
  for (const auto& e : fs::directory_iterator(scratch_ / "out")) {
    if (e.path().extension() != ".deb") continue;
    auto name = run({"dpkg-deb", "--field", e.path().string(), "Package"});
    debs[name.out.substr(0, name.out.find('\n'))] = e.path();
  }
  ASSERT_EQ(debs.size(), 2u) << built.out;
  ASSERT_TRUE(debs.contains("quillbox")) << built.out;
  ASSERT_TRUE(debs.contains("quillbox-sandbox")) << built.out;

  const std::set<std::string> client = {
      "./usr/bin/quillbox",
      "./usr/share/man/man1/quillbox.1",
      "./usr/share/bash-completion/completions/quillbox",
      "./usr/share/zsh/site-functions/_quillbox",
      "./usr/share/fish/vendor_completions.d/quillbox.fish",
  };
  EXPECT_EQ(contents(debs["quillbox"]), client);
  const std::set<std::string> sandbox = {"./usr/bin/quillbox-sandbox", "./usr/share/man/man1/quillbox-sandbox.1"};
  EXPECT_EQ(contents(debs["quillbox-sandbox"]), sandbox);

  // The runtime libraries the executables link, by their Debian packages.
  auto depends = run({"dpkg-deb", "--field", debs["quillbox"].string(), "Depends"});
  ASSERT_EQ(depends.status, 0) << depends.err;
  for (const char* lib : {"libsecp256k1", "libsodium", "libcurl", "libssl", "libc6", "libstdc++"})
    EXPECT_NE(depends.out.find(lib), std::string::npos) << lib << " missing from: " << depends.out;
  auto sandboxDepends = run({"dpkg-deb", "--field", debs["quillbox-sandbox"].string(), "Depends"});
  for (const char* lib : {"libsecp256k1", "libsodium", "libc6"})
    EXPECT_NE(sandboxDepends.out.find(lib), std::string::npos) << lib << " missing from: " << sandboxDepends.out;

  // Unpacked, the programs are stripped and run, and the pages are the ones
  // built here.
  const fs::path root = scratch_ / "root";
  for (const auto& [name, deb] : debs) {
    auto unpacked = run({"dpkg", "-x", deb.string(), root.string()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  }
  for (const char* exe : {"usr/bin/quillbox", "usr/bin/quillbox-sandbox"}) {
    EXPECT_FALSE(hasDebugInfo(root / exe)) << exe;
    EXPECT_EQ((fs::status(root / exe).permissions() & fs::perms::owner_exec), fs::perms::owner_exec);
    std::cout << "[ size     ] " << exe << ": " << fs::file_size(root / exe) << " bytes\n";
  }
  auto keygen = runProgram((root / "usr/bin/quillbox").string(), {"keygen"});
  EXPECT_EQ(keygen.status, 0) << keygen.err;
  ASSERT_FALSE(keygen.out.empty());
  EXPECT_TRUE(nostr::decodeNsec(keygen.out.substr(0, keygen.out.size() - 1))) << keygen.out;
  auto help = runProgram((root / "usr/bin/quillbox-sandbox").string(), {"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.out.rfind("usage: quillbox-sandbox", 0), 0u) << help.out;
  EXPECT_EQ(readFile(root / "usr/share/man/man1/quillbox.1"), readFile(kBuild + "/quillbox.1"));
  EXPECT_EQ(readFile(root / "usr/share/man/man1/quillbox-sandbox.1"), readFile(kBuild + "/quillbox-sandbox.1"));
  EXPECT_EQ(readFile(root / "usr/share/bash-completion/completions/quillbox"),
            readFile(kBuild + "/completions/quillbox"));
  // The sandbox's page names every option its --help lists.
  const std::string page = readFile(root / "usr/share/man/man1/quillbox-sandbox.1");
  std::istringstream helpLines(help.out);
  int options = 0;
  for (std::string line; std::getline(helpLines, line);) {
    if (!line.starts_with("  --")) continue;
    std::string name = line.substr(4, line.find(' ', 4) - 4);
    std::string roff;
    for (char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(page.find("\\fB\\-\\-" + roff + "\\fR"), std::string::npos) << name;
    ++options;
  }
  EXPECT_GT(options, 10);
  if (run({"sh", "-c", "command -v groff"}).status == 0) {
    auto r = run({"groff", "-man", "-Tutf8", "-ww", "-z", (root / "usr/share/man/man1/quillbox-sandbox.1").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace qb::cli
