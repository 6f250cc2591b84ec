#include "mime.h"

#include <gmime/gmime.h>

#include <mutex>

namespace sandbox {

namespace {

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Text as the service stores it: valid UTF-8 (a byte that is not, as in a
// part whose charset lies, becomes U+FFFD) with LF line ends.
std::string validUtf8(std::string_view s) {
  char* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out = valid ? valid : "";
  g_free(valid);
  return out;
}

std::string lfOnly(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return validUtf8(out);
}

std::string takeGString(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

std::string decodedAddresses(InternetAddressList* list) {
  if (!list || internet_address_list_length(list) == 0) return {};
  return validUtf8(takeGString(internet_address_list_to_string(list, nullptr, FALSE)));
}

std::uint64_t decodedSize(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return 0;
  GMimeStream* sink = g_mime_stream_null_new();
  g_mime_data_wrapper_write_to_stream(content, sink);
  const std::uint64_t n = GMIME_STREAM_NULL(sink)->written;
  g_object_unref(sink);
  return n;
}

// A text part decoded from its transfer encoding and converted from its
// charset. UTF-8 (or no charset) is only checked: a conversion would drop
// the bytes that are not UTF-8, where a reader should see U+FFFD.
std::string partText(GMimeTextPart* part) {
  const char* charset = g_mime_text_part_get_charset(part);
  if (charset && g_ascii_strcasecmp(charset, "utf-8") != 0 && g_ascii_strcasecmp(charset, "us-ascii") != 0) {
    char* text = g_mime_text_part_get_text(part);
    std::string out = lfOnly(text ? text : "");
    g_free(text);
    return out;
  }
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return {};
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, mem);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out = lfOnly(std::string_view(reinterpret_cast<const char*>(bytes->data), bytes->len));
  g_object_unref(mem);
  return out;
}

void visitPart(GMimeObject*, GMimeObject* part, gpointer data) {
  auto& mail = *static_cast<MimeMail*>(data);
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  if (GMIME_IS_MESSAGE_PART(part)) {
    // A forwarded message is an attachment here; its parts are not the body.
    mail.attachments.push_back({"", "message/rfc822", 0, false});
    return;
  }
  if (!GMIME_IS_PART(part)) return;  // a multipart: its children come next
  GMimePart* leaf = GMIME_PART(part);
  const bool attachment = g_mime_part_is_attachment(leaf);
  if (GMIME_IS_TEXT_PART(part) && !attachment) {
    const bool plain = g_mime_content_type_is_type(ct, "text", "plain");
    const bool html = g_mime_content_type_is_type(ct, "text", "html");
    std::string* slot = plain && mail.text.empty() ? &mail.text : html && mail.html.empty() ? &mail.html : nullptr;
    if (slot) {
      *slot = partText(GMIME_TEXT_PART(part));
      if (!slot->empty()) return;
    }
    if (plain || html) return;
  }
  const char* name = g_mime_part_get_filename(leaf);
  const bool is_inline = g_mime_object_get_content_disposition(part) && !attachment;
  mail.attachments.push_back(
      {name ? name : "", takeGString(g_mime_content_type_get_mime_type(ct)), decodedSize(leaf), is_inline});
}

}  // namespace

MimeMail parseMime(std::string_view raw) {
  initOnce();
  MimeMail mail;
  GMimeStream* stream =
      g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(raw.data()), static_cast<gsize>(raw.size()));
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (!msg) return mail;

  if (const char* subject = g_mime_message_get_subject(msg)) mail.subject = validUtf8(subject);
  mail.from = decodedAddresses(g_mime_message_get_from(msg));
  mail.to = decodedAddresses(g_mime_message_get_to(msg));
  if (const char* date = g_mime_object_get_header(GMIME_OBJECT(msg), "Date")) mail.date = date;
  if (const char* id = g_mime_message_get_message_id(msg)) mail.message_id = id;
  // The top part first, then every part below it, in order.
  g_mime_message_foreach(msg, visitPart, &mail);
  g_object_unref(msg);
  return mail;
}

}  // namespace sandbox
