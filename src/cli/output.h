// How a run ends: one result on standard output (status 0), a failure on
// standard error (status 1), or a usage error (status 2).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qb::cli {

inline constexpr std::string_view kUsageLine =
    "usage: quillbox keygen|init [name]|whoami|alias|aliases|ls|read <id>|wait|code|send|outbox|invoice "
    "<id>|storage [--days 30 --months 1]|rm <id>|lightning <addr>|wallet setup|balance|pay <bolt11>|limits|restore";

// Writes text to standard output or error, unbuffered by anything but stdio.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

// Ends the process with status code after flushing the standard streams.
[[noreturn]] void exitWith(int code);

// "quillbox: <error text>" on standard error, status 1.
[[noreturn]] void die(const Error& err);
// The usage line on standard error, status 2.
[[noreturn]] void usage();

// Prints the service's raw answer when err is, or wraps, an APIError, then dies.
[[noreturn]] void dieWithBody(const Error& err);

// On success: value as JSON indented by two spaces and a newline, on standard
// output. On failure: dieWithBody.
template <class T>
void out(const Result<T>& r) {
  if (!r) dieWithBody(r.error());
  writeOut(json::encodeIndent(*r, "  ") + "\n");
}

template <class T>
void out(const T& value, const Status& s) {
  if (!s) dieWithBody(s.error());
  writeOut(json::encodeIndent(value, "  ") + "\n");
}

}  // namespace qb::cli
