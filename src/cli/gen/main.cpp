// quillbox-gen: writes the shell completions and the manual page from the
// command table at build time.
//
//   quillbox-gen bash|zsh|fish OUT
//   quillbox-gen man TEMPLATE VERSION OUT
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "cli/gen/gen.h"

namespace {

int usage() {
  std::cerr << "usage: quillbox-gen bash|zsh|fish OUT | quillbox-gen man TEMPLATE VERSION OUT\n";
  return 2;
}

int writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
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
  if (argc < 3) return usage();
  const std::string what = argv[1];
  const CommandTable table = readCommandTable();
  if (what == "bash" && argc == 3) return writeFile(argv[2], bashCompletion(table));
  if (what == "zsh" && argc == 3) return writeFile(argv[2], zshCompletion(table));
  if (what == "fish" && argc == 3) return writeFile(argv[2], fishCompletion(table));
  if (what == "man" && argc == 5) {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::cerr << "quillbox-gen: cannot read " << argv[2] << "\n";
      return 1;
    }
    std::ostringstream tmpl;
    tmpl << in.rdbuf();
    auto page = manPage(table, tmpl.str(), argv[3]);
    if (!page) {
      std::cerr << "quillbox-gen: " << page.error().text() << "\n";
      return 1;
    }
    return writeFile(argv[4], *page);
  }
  return usage();
}
