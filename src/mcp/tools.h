// quillbox's tools for the protocol server: the account's operations, run
// in-process on one ops::Account (one key, one connection pool, one wallet
// lock). Each tool is a typed handler from an argument record to a result
// record; both schemas are derived from the records' JSON fields.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server.h"
#include "ops/account.h"

namespace qb::mcp {

struct ToolOptions {
  // pay_invoice and send_ecash exist only when this is set.
  bool allowPayments = false;
  // How often a waiting tool reports progress (it also reports at once).
  std::chrono::milliseconds progressInterval{10000};
};

// A wait's default here: under the 60 s after which the common client
// library gives up on a call that reports no progress. A client that resets
// its timer on progress may ask for longer (up to ops::kWaitTimeoutMax).
inline constexpr std::int64_t kMcpWaitTimeout = 50;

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
