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
  std::chrono::milliseconds progressInterval{5000};
};

// The server's description; tools the options leave out are named with why.
ServerInfo describeQuillbox(const ToolOptions& options);

// The tools, bound to account, which must outlive them.
std::vector<Tool> bindQuillboxTools(const ops::Account& account, const ToolOptions& options);

// Text from outside (a mail's sender) between two markers that carry a
// random tag the sender cannot know, so the text cannot close the fence.
std::string fenceOutsideText(std::string_view text);

}  // namespace qb::mcp
