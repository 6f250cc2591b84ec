#include "cli/output.h"

#include "cli/terminal_text.h"
#include "mail/client.h"
#include "ops/account.h"

namespace qb::cli {

int die(IO& io, const Error& err) {
  io.err << "quillbox: " << escapeForTerminal(err.text()) << '\n';
  return 1;
}

int usage(IO& io) { return usage(io, io.errIsTerminal() && io.line != nullptr ? usageProblem(*io.line) : ""); }

int usage(IO& io, std::string_view problem) {
  if (io.errIsTerminal() && !problem.empty()) io.err << "quillbox: " << escapeForTerminal(problem) << '\n';
  io.err << usageLine() << '\n';
  return 2;
}

namespace {

// "pay it with: quillbox wallet pay lnbc..., then run the same command with
// --payment-id inv_..."; empty when the error is no 402 answer naming both.
std::string nextStepAfter402(const Error& err) {
  auto p = ops::paymentRequired(err);
  if (!p) return "";
  return "pay it with: quillbox wallet pay " + p->Invoice + ", then run the same command with --payment-id " +
         p->PaymentID;
}

}  // namespace

int dieWithBody(IO& io, const Error& err) {
  const auto* api = err.find<mail::APIError>();
  if (api != nullptr) {
    // Scripts read the answer as it came; a person at a terminal sees it
    // with the controls a hostile service could send made harmless.
    io.out << (io.outIsTerminal ? escapeForTerminal(api->Body, KeepLines::Yes) : api->Body) << '\n';
    io.out.flush();
  }
  int status = die(io, err);
  if (io.errIsTerminal()) {
    if (std::string step = nextStepAfter402(err); !step.empty())
      io.err << "quillbox: " << escapeForTerminal(step) << '\n';
  }
  return status;
}

}  // namespace qb::cli
