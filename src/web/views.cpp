/*
 * Builds the JSON that the page reads from stored records, one function for each kind of record,
 * plus the HTML wrapper for a message body. Json keeps keys in the order they are written, so the
 * order in each initialiser is the order a reader sees.
 */
#include "web/views.h"

#include "ops/account.h"

namespace qb::web {

namespace {
// An absent list is written as [] and not as null, so a reader finds an array either way.
Json list(const mail::StringList& l) { return l ? Json(*l) : Json::array(); }
}  // namespace

Json messageJson(const mail::Message& m, bool full) {
  Json links = Json::array();
  // The link the command line and the agents take comes first.
  for (const auto* l : ops::linksInOrder(m)) links.push_back(Json{{"url", l->URL}, {"action", l->Action}});
  // A zero receive time is written as an empty string, since formatting it would show a date in
  // year 1.
  Json j{{"id", m.ID},
         {"from", m.From},
         {"mail_from", m.MailFrom},
         {"to", m.To},
         {"subject", m.Subject},
         {"date", m.Date},
         {"received_at", m.ReceivedAt.isZero() ? "" : m.ReceivedAt.format()},
         {"auth", Json{{"spf", m.Auth.SPF}, {"dkim", list(m.Auth.DKIM)}, {"aligned", m.Auth.Aligned}}},
         {"codes", list(m.Codes)},
         {"links", links},
         {"warnings", list(m.Warnings)},
         {"size", m.Size}};
  // The listing form leaves the body out; HTML is reported as a flag even in the full form.
  if (full) {
    j["text"] = m.Text;
    j["has_html"] = !m.HTML.empty();
  }
  return j;
}

Json aliasJson(const mail::Alias& a) {
  // An alias without an expiry gets an empty expires_at, so the key is present either way.
  return Json{{"address", a.Address},
              {"label", a.Label},
              {"allow_from", a.AllowFrom},
              {"expires_at", a.ExpiresAt ? a.ExpiresAt->format() : ""}};
}

Json limitsJson(const wallet::Limits& l) {
  return Json{{"per_payment_sats", l.PerPayment}, {"per_day_sats", l.PerDay}};
}

std::string mailDocument(const std::string& html) {
  // These tags precede the message's markup because the first base element that sets a target
  // wins, whatever html brings later.
  return "<!DOCTYPE html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
         "<base target=\"_blank\">" +
         html;
}

}  // namespace qb::web
