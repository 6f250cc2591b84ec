// quillbox's tools for the protocol server: the account's operations, run
// in-process on one ops::Account (one key, one connection pool, one wallet
// lock). Each tool is a typed handler from an argument record to a result
// record; both schemas are derived from the records' JSON fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server.h"
#include "ops/account.h"

namespace qb::mcp {

struct ToolOptions {
  // pay_invoice and send_ecash exist only when this is set, and send_mail
  // pays only then.
  bool allowPayments = false;
  // A payment costing at most this, fees included, is made without asking
  // the person; anything more is asked through the client, or refused.
  std::uint64_t unattendedLimit = 0;
  // The most the session may spend, fees included; none when unset.
  std::optional<std::uint64_t> budget;
  // Only the tools that read, whatever else is set.
  bool readOnly = false;
  // Only these tools (checkToolNames first); empty: all.
  std::vector<std::string> only;
  // How long a 2026-07-28 question stays good, and its clock (tests).
  std::chrono::seconds confirmationLifetime{300};
  std::function<std::int64_t()> now;
  // How often a waiting tool reports progress (it also reports at once).
  std::chrono::milliseconds progressInterval{10000};
};

// A wait's default here: under the 60 s after which the common client
// library gives up on a call that reports no progress. A client that resets
// its timer on progress may ask for longer (up to ops::kWaitTimeoutMax).
inline constexpr std::int64_t kMcpWaitTimeout = 50;

// Fails naming the first name that is no tool of quillbox's.
Status checkToolNames(const std::vector<std::string>& names);

// The server's description; tools the options leave out are named with why.
ServerInfo describeQuillbox(const ToolOptions& options);

// The tools, bound to account, which must outlive them.
std::vector<Tool> bindQuillboxTools(const ops::Account& account, const ToolOptions& options);

// For a run whose key cannot be used: the same description and tools, with
// why (how to make a key) in the instructions and as every call's error, so
// a client shows what is wrong instead of a server that went away.
ServerInfo describeKeyless(const ToolOptions& options, const std::string& why);
std::vector<Tool> keylessTools(const ToolOptions& options, const std::string& why);

// Text from outside (a mail's sender) between two markers that carry a
// random tag the sender cannot know, so the text cannot close the fence.
std::string fenceOutsideText(std::string_view text);

}  // namespace qb::mcp
