// The Debian package, built by CPack into a scratch folder and unpacked there
// with dpkg -x. It is never installed on the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "nostr/nip19.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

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
  qb::testing::TempDir tmp_{"qb-package"};
  const fs::path scratch_ = tmp_.path();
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

// A file of the unpacked package, uncompressed.
std::string gunzip(const fs::path& path) {
  auto r = run({"gzip", "-dc", path.string()});
  EXPECT_EQ(r.status, 0) << path << ": " << r.err;
  return r.out;
}

// Compressed as Debian asks of manual pages and changelogs: gzip at its
// best (the header's XFL says 2) without a file name or a time, so that
// every build gives the same bytes.
void expectReproducibleGzip(const fs::path& path) {
  const std::string bytes = readFile(path);
  ASSERT_GE(bytes.size(), 18u) << path;
  EXPECT_EQ(bytes.substr(0, 3), std::string("\x1f\x8b\x08", 3)) << path;
  EXPECT_EQ(bytes[3] & 0x08, 0) << path << ": carries a file name";
  EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << path << ": carries a time";
  EXPECT_EQ(bytes[8], 2) << path << ": not compressed at the best level";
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
      "./usr/share/man/man1/quillbox.1.gz",
      "./usr/share/bash-completion/completions/quillbox",
      "./usr/share/zsh/site-functions/_quillbox",
      "./usr/share/fish/vendor_completions.d/quillbox.fish",
      "./usr/share/doc/quillbox/copyright",
      "./usr/share/doc/quillbox/changelog.gz",
      "./usr/share/doc/quillbox/mcp.md",
  };
  EXPECT_EQ(contents(debs["quillbox"]), client);
  const std::set<std::string> sandbox = {
      "./usr/bin/quillbox-sandbox",
      "./usr/share/man/man1/quillbox-sandbox.1.gz",
      "./usr/share/doc/quillbox-sandbox/copyright",
      "./usr/share/doc/quillbox-sandbox/changelog.gz",
  };
  EXPECT_EQ(contents(debs["quillbox-sandbox"]), sandbox);

  // Each package says in its own first line what it is, and no line of the
  // longer description is wider than a terminal (what dpkg -I shows).
  std::set<std::string> synopses;
  for (const auto& [name, deb] : debs) {
    auto info = run({"dpkg-deb", "--info", deb.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    auto at = info.out.find("\n Description: ");
    ASSERT_NE(at, std::string::npos) << info.out;
    std::istringstream lines(info.out.substr(at + 1));
    std::string line;
    std::getline(lines, line);
    synopses.insert(line);
    EXPECT_LE(line.size(), 1 + 13 + 80u) << name << ": " << line;
    int extended = 0;
    while (std::getline(lines, line) && line.starts_with("  ")) {
      EXPECT_LE(line.size() - 1, 80u) << name << ": " << line;
      ++extended;
    }
    EXPECT_GT(extended, 0) << name << ": no longer description\n" << info.out;
    auto version = run({"dpkg-deb", "--field", deb.string(), "Version"});
    EXPECT_EQ(version.out, std::string(QB_VERSION) + "\n") << name;
  }
  EXPECT_EQ(synopses.size(), 2u) << "both packages describe themselves alike";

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
  for (const char* gz : {"usr/share/man/man1/quillbox.1.gz", "usr/share/man/man1/quillbox-sandbox.1.gz",
                         "usr/share/doc/quillbox/changelog.gz", "usr/share/doc/quillbox-sandbox/changelog.gz"}) {
    SCOPED_TRACE(gz);
    expectReproducibleGzip(root / gz);
  }
  EXPECT_EQ(gunzip(root / "usr/share/man/man1/quillbox.1.gz"), readFile(kBuild + "/quillbox.1"));
  EXPECT_EQ(gunzip(root / "usr/share/man/man1/quillbox-sandbox.1.gz"), readFile(kBuild + "/quillbox-sandbox.1"));
  EXPECT_EQ(readFile(root / "usr/share/bash-completion/completions/quillbox"),
            readFile(kBuild + "/completions/quillbox"));
  // The changelog's newest entry is this version; the copyright file is in
  // Debian's machine-readable form.
  for (const char* pkg : {"quillbox", "quillbox-sandbox"}) {
    SCOPED_TRACE(pkg);
    const fs::path doc = root / "usr/share/doc" / pkg;
    EXPECT_EQ(gunzip(doc / "changelog.gz").rfind(std::string("quillbox (") + QB_VERSION + ") ", 0), 0u);
    const std::string copyright = readFile(doc / "copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
    EXPECT_NE(copyright.find("\nFiles: *\nCopyright: "), std::string::npos) << copyright;
    EXPECT_NE(copyright.find("\nLicense: "), std::string::npos) << copyright;
  }
  // The sandbox's page names every option its --help lists, and its version.
  const std::string page = gunzip(root / "usr/share/man/man1/quillbox-sandbox.1.gz");
  EXPECT_NE(page.find(std::string("\"quillbox ") + QB_VERSION + "\""), std::string::npos);
  EXPECT_EQ(page.find("@VERSION@"), std::string::npos);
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
    auto r = run({"groff", "-man", "-Tutf8", "-ww", "-z", (kBuild + "/quillbox-sandbox.1")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace qb::cli
