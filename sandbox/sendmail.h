// `quillbox-sandbox sendmail`: the stand-in for applications configured
// with a sendmail path. Reads one message on standard input and hands it to
// the running sandbox's SMTP door; answers with sendmail's exit statuses.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace sandbox {

// Exit statuses from <sysexits.h>, as sendmail's callers read them.
inline constexpr int kExOk = 0;
inline constexpr int kExUsage = 64;        // bad arguments, no recipients
inline constexpr int kExDataErr = 65;      // the message or its sender refused
inline constexpr int kExNoUser = 67;       // a recipient refused for good
inline constexpr int kExUnavailable = 69;  // no sandbox to talk to
inline constexpr int kExTempFail = 75;     // refused for now: try again

// `args` are the words after "sendmail". Where the sandbox is: the option
// --smtp HOST:PORT, else $QUILLBOX_SANDBOX_SMTP (HOST:PORT), else the SMTP
// port the sandbox at $QUILLBOX_URL names on its control interface.
int runSendmail(const std::vector<std::string>& args, std::istream& in, std::ostream& err);

}  // namespace sandbox
