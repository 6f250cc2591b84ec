// What the mail service reads out of a message: addresses, one-time codes and
// links. Heuristics, as any mail service's are; they only need to be
// predictable for the client's tests and the demo.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// The bare address of a header value: "Ann <ann@x.test>" gives "ann@x.test".
std::string bareAddress(std::string_view header_value);
// The lower-cased domain of an address, empty if there is none.
std::string domainOf(std::string_view address);
// local@domain with a dot in the domain and no white space or angle brackets.
bool looksLikeAddress(std::string_view address);

// One-time codes: first those introduced by a keyword ("code: X12345",
// "your code is 4821", "OTP 9921", "code G-582044"; the code must hold a
// digit), then, in order of appearance, free-standing ones: runs of 4 to 8
// digits that are not part of a word, a URL, a date or a time and do not
// look like a year; capitals and digits around one hyphen ("X7K-9QZ",
// "G-582044"); two groups of three digits ("123 456"). A number labelled as
// something else ("order 12345678", "invoice no. 5521") is none. Without
// repeats; the subject is read before the body.
std::vector<std::string> findCodes(std::string_view subject, std::string_view text);

struct FoundLink {
  std::string url;
  bool action = false;  // the link asks the reader to do something (verify, confirm, reset, log in, ...)
};
std::vector<FoundLink> findLinks(std::string_view text, std::string_view html);

// Text of an HTML body with tags removed, for code scanning when a message
// has no plain-text part.
std::string htmlToText(std::string_view html);

}  // namespace sandbox
