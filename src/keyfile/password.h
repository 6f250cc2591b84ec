// Where a password comes from: a prompt on the controlling terminal (never
// standard input, which carries mail bodies and protocol messages) or the
// output of a command the user named. Never the command line or the
// environment.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret_text.h"

namespace qb::keyfile {

// Marks Ctrl-C at a prompt: the run ends with status 130, nothing done.
struct Interrupted : ErrorDetail {};
// Marks a terminal that cannot be opened: the next way to unlock is tried.
struct NoTerminal : ErrorDetail {};

inline constexpr std::size_t kMaxPassword = 1024;

// Asks on the terminal at ttyPath with echo off and reads one line. Enter
// ends it; Backspace and Ctrl-U edit it; Ctrl-C gives Interrupted; Ctrl-D
// (or the end of the terminal) refuses. The terminal's settings are
// restored whatever happens.
Result<SecretText> promptPassword(const std::string& ttyPath, std::string_view prompt);

// Runs `command` with /bin/sh, its standard input /dev/null, and takes its
// standard output, less one trailing newline, as the password. Refuses a
// command that fails, prints nothing, prints more than kMaxPassword bytes or
// runs longer than `limit` (it and its children are then stopped). Error
// texts never hold the output.
Result<SecretText> commandPassword(const std::string& command, std::chrono::milliseconds limit);

}  // namespace qb::keyfile
