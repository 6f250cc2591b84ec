// What the page sees of the account's records: chosen fields only, so
// nothing sealed, no key or proof, and no message HTML (that is served only
// into a sandboxed frame).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "mail/records.h"
#include "wallet/wallet.h"

namespace qb::web {

using Json = nlohmann::ordered_json;

Json messageJson(const mail::Message& m, bool full);
Json aliasJson(const mail::Alias& a);
Json limitsJson(const wallet::Limits& l);

// A message's HTML as a document of its own: links open in a new tab and
// send no referrer.
std::string mailDocument(const std::string& html);

}  // namespace qb::web
