#include "cli/output.h"

#include "cli/terminal_text.h"
#include "mail/client.h"

namespace qb::cli {

int die(IO& io, const Error& err) {
  io.err << "quillbox: " << escapeForTerminal(err.text()) << '\n';
  return 1;
}

int usage(IO& io) {
  io.err << usageLine() << '\n';
  return 2;
}

int dieWithBody(IO& io, const Error& err) {
  if (const auto* api = err.find<mail::APIError>()) {
    // Scripts read the answer as it came; a person at a terminal sees it
    // with the controls a hostile service could send made harmless.
    io.out << (io.outIsTerminal ? escapeForTerminal(api->Body, KeepLines::Yes) : api->Body) << '\n';
  }
  return die(io, err);
}

}  // namespace qb::cli
