// quillbox-gen: writes the shell completions and the manual page from the
// command table at build time, each by filling in its template.
//
//   quillbox-gen bash|zsh|fish TEMPLATE OUT
//   quillbox-gen man TEMPLATE VERSION OUT
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "cli/gen/gen.h"

namespace {

int usage() {
  std::cerr << "usage: quillbox-gen bash|zsh|fish TEMPLATE OUT | quillbox-gen man TEMPLATE VERSION OUT\n";
  return 2;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "quillbox-gen: cannot read " << path << "\n";
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int writeFile(const std::string& path, const qb::Result<std::string>& text) {
  if (!text) {
    std::cerr << "quillbox-gen: " << text.error().text() << "\n";
    return 1;
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << *text;
  f.close();
  if (!f) {
    std::cerr << "quillbox-gen: cannot write " << path << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qb::cli::gen;
  if (argc < 4) return usage();
  const std::string what = argv[1];
  const auto tmpl = readFile(argv[2]);
  if (!tmpl) return 1;
  const CommandTable table = readCommandTable();
  if (what == "bash" && argc == 4) return writeFile(argv[3], bashCompletion(table, *tmpl));
  if (what == "zsh" && argc == 4) return writeFile(argv[3], zshCompletion(table, *tmpl));
  if (what == "fish" && argc == 4) return writeFile(argv[3], fishCompletion(table, *tmpl));
  if (what == "man" && argc == 5) return writeFile(argv[4], manPage(table, *tmpl, argv[3]));
  return usage();
}
