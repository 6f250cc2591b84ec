/*
 * Lists, fetches and deletes messages, and opens their sealed fields before they reach the caller.
 * unseal decrypts header and body separately, moves the decoded values into the record and clears
 * the sealed text. A listing first collects its sealed texts and hands them to one opener, then
 * unseals its messages in turn. A text that cannot be opened fails the call with an error naming
 * the message.
 */
#include <string>

#include "mail/client.h"
#include "mail/seal.h"

namespace qb::mail {

namespace {

// "after", "limit", "wait" in key order, each only when set.
std::string listingQuery(std::string_view after, std::int64_t limit, std::int64_t wait) {
  std::string q;
  auto add = [&](std::string_view key, std::string_view value) {
    if (!q.empty()) q += '&';
    q += escapeQueryComponent(key);
    q += '=';
    q += escapeQueryComponent(value);
  };
  // With after "m1", limit 20 and wait 0 the result is "after=m1&limit=20"; a zero or negative
  // number is left out.
  if (!after.empty()) add("after", after);
  if (limit > 0) add("limit", std::to_string(limit));
  if (wait > 0) add("wait", std::to_string(wait));
  return q;
}

std::string messagePath(std::string_view id) { return "/v1/messages/" + escapePathSegment(id); }

Error decryptError(const mail::Message& m, const Error& cause) {
  return Error::wrap("decrypt message " + m.ID + ": ", cause);
}

// The envelope sender is read only from a member named exactly "mail_from"
// holding text; any other spelling or type leaves it empty.
std::string envelopeSender(const json::Value& doc) {
  if (!doc.is_object()) return {};
  auto it = doc.find("mail_from");
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

Status Client::unseal(mail::Message& m) const {
  seal::Opener opener(key_);
  return unseal(m, opener);
}

Status Client::unseal(mail::Message& m, seal::Opener& opener) const {
  if (!m.Sealed.empty()) {
    // If this fails, m is unchanged. If the body below fails, the header fields have already been
    // replaced.
    auto plain = opener.open(m.Sealed);
    if (!plain) return fail(decryptError(m, plain.error()));
    // Parsed once, read twice: as the header record and as raw members. A
    // plaintext that is not a JSON object yields empty values, not an error.
    OpenedHeader h;
    std::string mailFrom;
    if (auto doc = json::parse(*plain)) {
      (void)json::decodeValue(*doc, h);
      mailFrom = envelopeSender(*doc);
    }
    // These fields are replaced even by empty values, so a clear value sent beside the sealed
    // header does not survive.
    m.To = std::move(h.To);
    m.MailFrom = std::move(mailFrom);
    m.From = std::move(h.From);
    m.Subject = std::move(h.Subject);
    m.Date = std::move(h.Date);
    m.Auth = std::move(h.Auth);
    m.Codes = std::move(h.Codes);
    m.Warnings = std::move(h.Warnings);
    // An empty Sealed marks the header as opened: a second unseal skips this block and keeps the
    // values.
    m.Sealed.clear();
  }
  if (!m.SealedBody.empty()) {
    auto plain = opener.open(m.SealedBody);
    if (!plain) return fail(decryptError(m, plain.error()));
    OpenedBody b;
    (void)json::decode(*plain, b);
    m.Text = std::move(b.Text);
    m.HTML = std::move(b.HTML);
    m.Links = std::move(b.Links);
    m.SealedBody.clear();
  }
  // Printed as [] rather than null, sealed or not.
  if (!m.Codes) m.Codes.emplace();
  // Comes after the header step, because that step may have moved in a list that is not set.
  if (!m.Warnings) m.Warnings.emplace();
  return {};
}

Result<std::optional<std::vector<mail::Message>>> Client::Messages(const Context& ctx, std::string_view after,
                                                                   std::int64_t limit, std::int64_t wait) const {
  MessageList list;
  if (auto s = doJSON(ctx, "GET", "/v1/messages?" + listingQuery(after, limit, wait), kNoBody, 0, &list); !s)
    return fail(s.error());
  if (list.Messages) {
    seal::Opener opener(key_);
    // Holds views into the messages' own strings. They are good only until unseal clears those
    // strings, so prepare has to run before the unsealing loop.
    std::vector<std::string_view> sealed;
    for (const auto& m : *list.Messages) {
      if (!m.Sealed.empty()) sealed.push_back(m.Sealed);
      if (!m.SealedBody.empty()) sealed.push_back(m.SealedBody);
    }
    opener.prepare(sealed);
    for (auto& m : *list.Messages) {
      // One message that cannot be opened fails the whole listing, and those already opened are
      // dropped with it.
      if (auto s = unseal(m, opener); !s) return fail(s.error());
    }
  }
  return std::move(list.Messages);
}

Result<mail::Message> Client::Message(const Context& ctx, std::string_view id, bool html) const {
  std::string path = messagePath(id);
  if (html) path += "?html=1";
  mail::Message m;
  if (auto s = doJSON(ctx, "GET", path, kNoBody, 0, &m); !s) return fail(s.error());
  if (auto s = unseal(m); !s) return fail(s.error());
  return m;
}

Status Client::DeleteMessage(const Context& ctx, std::string_view id) const {
  // Only success or refusal matters here; the text of a good answer is dropped.
  auto r = Do(ctx, "DELETE", messagePath(id), 0, {});
  if (!r) return fail(r.error());
  return {};
}

}  // namespace qb::mail
