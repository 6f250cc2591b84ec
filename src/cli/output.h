// How a command ends: one result on standard output (status 0), a failure on
// standard error (status 1), or a usage error (status 2). Each helper writes
// and returns the status; only main() ends the process.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "cli/commands.h"

namespace qb::cli {

// "quillbox: <error text>" on err, status 1. The text is escaped for the
// terminal: error texts carry what services and files said.
int die(IO& io, const Error& err);
// The usage line on err, status 2. On a terminal a line before it says
// what is wrong with the command line being run (usageProblem).
int usage(IO& io);
// The same, with what is wrong named by the caller; said on a terminal
// only, and not at all when empty (the caller has said it already).
int usage(IO& io, std::string_view problem);
// Prints the service's raw answer on out when err is, or wraps, an APIError,
// then dies. The answer is flushed before the error is written, so the two
// come in that order where both streams show on one screen. After a 402 on
// a terminal, one more line names the next step: paying the invoice and
// repeating the command with its payment id.
int dieWithBody(IO& io, const Error& err);

// On success: value as JSON indented by two spaces and a newline, on out,
// status 0. On failure: dieWithBody.
template <class T>
int out(IO& io, const Result<T>& r) {
  if (!r) return dieWithBody(io, r.error());
  io.out << json::encodeIndent(*r, "  ") << '\n';
  return 0;
}

template <class T>
int out(IO& io, const T& value, const Status& s) {
  if (!s) return dieWithBody(io, s.error());
  io.out << json::encodeIndent(value, "  ") << '\n';
  return 0;
}

}  // namespace qb::cli
