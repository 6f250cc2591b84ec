#include "cli/output.h"

#include <cstdlib>

#include "mail/client.h"

namespace qb::cli {

void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void writeErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

void exitWith(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

void die(const Error& err) {
  writeErr("quillbox: " + err.text() + "\n");
  exitWith(1);
}

void usage() {
  writeErr(std::string(kUsageLine) + "\n");
  exitWith(2);
}

void dieWithBody(const Error& err) {
  if (const auto* api = err.find<mail::APIError>()) writeOut(api->Body + "\n");
  die(err);
}

}  // namespace qb::cli
