// A message as an SMTP client hands it over (RFC 5322 with MIME), taken
// apart into what the mail service stores: decoded sender and subject, the
// first text and HTML parts in UTF-8, and the attachments it has no place for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

struct MimeAttachment {
  std::string name;          // decoded file name, empty when the part names none
  std::string type;          // "image/png"
  std::uint64_t size = 0;    // decoded bytes
  bool inline_part = false;  // Content-Disposition inline (an image an HTML part shows)
};

struct MimeMail {
  std::string from;     // the From header, encoded words decoded: "Ann <ann@x.test>"
  std::string to;       // the To header, decoded
  std::string subject;  // decoded, UTF-8
  std::string date;     // as the header gives it
  std::string message_id;
  std::string text;  // the first text/plain part that is no attachment, UTF-8, LF line ends
  std::string html;  // the first text/html part that is no attachment, UTF-8, LF line ends
  std::vector<MimeAttachment> attachments;
};

// Parses the bytes of a message (CRLF or LF line ends). Never fails: what
// cannot be read stays empty, as a receiving server keeps what it can.
MimeMail parseMime(std::string_view raw);

}  // namespace sandbox
