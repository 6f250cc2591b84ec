// quillbox's tools for the protocol server: the mailbox and wallet operations
// of the commands, run in-process on one client (one key, one connection pool).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "mail/client.h"
#include "mailbox_wallet/mailbox_wallet.h"
#include "mcp/server.h"

namespace qb::mcp {

struct ToolOptions {
  // pay_invoice exists only when this is set.
  bool allowPayments = false;
  // How often a waiting tool reports progress (it also reports at once).
  std::chrono::milliseconds progressInterval{5000};
  // The wallet file, mint and Lightning-address service the wallet tools use.
  mailbox_wallet::Places wallet;
};

ServerInfo quillboxInfo();

// The tools, bound to client, which must outlive them. Wallet operations are
// serialised by one lock shared by these tools; each opens the wallet file
// for its own call (the file's own lock keeps other processes out), so a
// wallet changed by the command line in between is seen as it is.
std::vector<Tool> quillboxTools(const mail::Client& client, const ToolOptions& options);

// Text from outside (a mail's sender) between two markers that carry a
// random tag the sender cannot know, so the text cannot close the fence.
std::string fenceOutsideText(std::string_view text);

// Serves on standard input and output until standard input ends.
void serveStdio(const mail::Client& client, const ToolOptions& options);

}  // namespace qb::mcp
