/*
 * Holds the client calls that send mail, buy storage and look up an invoice. Each one turns its
 * arguments into a request and decodes the JSON answer into a record. The storage and invoice
 * calls return either a record or an error, but Send can return both, because a refused send may
 * still carry results for its recipients.
 */
#include "mail/bodies.h"
#include "mail/client.h"

namespace qb::mail {

SendOutcome Client::Send(const Context& ctx, const std::optional<std::vector<std::string>>& to,
                         std::string_view subject, std::string_view text, std::string_view fromName,
                         std::string_view replyTo, std::string_view inReplyTo, std::string_view paymentID) const {
  SendRequest req{to,
                  std::string(subject),
                  std::string(text),
                  std::string(fromName),
                  std::string(replyTo),
                  std::string(inReplyTo),
                  std::string(paymentID)};
  auto resp = Do(ctx, "POST", "/v1/send", 0, mustJSON(req));

  SendOutcome out;
  // A refused send may still say what happened to each recipient, so the
  // answer is read whatever its status; the refusal's body rides in APIError.
  const std::string* body = nullptr;
  if (resp) body = &*resp;
  else if (const auto* api = resp.error().find<APIError>()) body = &api->Body;
  if (body != nullptr && !body->empty()) {
    // Set for any body that is not empty, whether or not it decoded in full, so the error and not
    // the presence of a result tells whether the send went through.
    SendResult r;
    (void)json::decode(*body, r);
    out.result = std::move(r);
  }
  if (!resp) out.error = resp.error();
  return out;
}

Result<mail::StorageResult> Client::BuyStorage(const Context& ctx, std::int64_t days, std::int64_t months,
                                               std::string_view paymentID) const {
  StorageBody body{days, months, std::string(paymentID)};
  mail::StorageResult out;
  if (auto s = doJSON(ctx, "POST", "/v1/storage", &body, 0, &out); !s) return fail(s.error());
  return out;
}

Result<mail::InvoiceStatus> Client::InvoiceStatus(const Context& ctx, std::string_view id) const {
  // Qualified because inside this method the plain name InvoiceStatus means the method itself.
  mail::InvoiceStatus out;
  if (auto s = doJSON(ctx, "GET", "/v1/invoices/" + escapePathSegment(id), kNoBody, 0, &out); !s)
    return fail(s.error());
  return out;
}

}  // namespace qb::mail
