/*
 * Talks to the Lightning-address service: each public call builds a path, and where needed a query
 * or a small JSON body, and passes them to the private exchange template. That template signs the
 * request with the account key and hands it to http_json together with an EnvelopePolicy, which
 * turns the answer into either an error or the "data" value to decode. Calls share only the URL,
 * the HTTP settings and the key, and change none of them. Listing quotes repeats the exchange page
 * by page until the service runs out.
 */
#include "cashu/coinperch.h"

#include "base/encoding.h"
#include "base/http_json.h"
#include "cashu/mint.h"
#include "nostr/nip98.h"

namespace qb::cashu {

namespace {

using json::field;

struct Envelope {
  bool IsError = false;
  std::string Message;
  json::Raw Data;
  static constexpr auto json_fields() {
    return std::tuple{field("error", &Envelope::IsError), field("message", &Envelope::Message),
                      field("data", &Envelope::Data)};
  }
};

struct SetMintBody {
  std::string MintURL;
  static constexpr auto json_fields() { return std::tuple{field("mint_url", &SetMintBody::MintURL)}; }
};

struct SetLockBody {
  bool LockQuotes = true;
  static constexpr auto json_fields() { return std::tuple{field("lockQuotes", &SetLockBody::LockQuotes)}; }
};

struct UserData {
  CoinperchUser User;
  static constexpr auto json_fields() { return std::tuple{field("user", &UserData::User)}; }
};

struct QuotesData {
  std::vector<CoinperchQuote> Quotes;
  static constexpr auto json_fields() { return std::tuple{field("quotes", &QuotesData::Quotes)}; }
};

using http_json::kNoBody;
// Typed, so that the template exchange can deduce Dest for calls that want no answer.
constexpr http_json::NoBody* kNoDest = http_json::kNoReply;

// The service's rules: every answer is an envelope; a status of 300 or more,
// or an envelope marked as an error, is refused with its message (or the
// trimmed body); what is decoded is the envelope's "data".
struct EnvelopePolicy {
  static constexpr bool refuseTruncated = false;
  std::string_view method;
  std::string_view path;
  Result<std::optional<json::Value>> accept(HttpResponse& resp, bool wanted) const {
    // The decode result is ignored so that a body that is not an envelope, such as a proxy's HTML
    // page with status 502, is still reported with its status and text.
    Envelope env;
    (void)json::decode(resp.body, env);
    if (resp.status >= 300 || env.IsError) {
      std::string msg = env.Message.empty() ? std::string(trimSpace(resp.body)) : env.Message;
      return fail(sprintf("coinperch %.*s %.*s: %ld %s", static_cast<int>(method.size()), method.data(),
                          static_cast<int>(path.size()), path.data(), resp.status, msg.c_str()));
    }
    // Settings calls succeed here even when the envelope has no "data".
    if (!wanted) return std::optional<json::Value>();
    if (!env.Data.present())
      return fail(sprintf("coinperch %.*s %.*s: the answer holds no data", static_cast<int>(method.size()),
                          method.data(), static_cast<int>(path.size()), path.data()));
    return std::optional<json::Value>(std::move(env.Data.value));
  }
};

}  // namespace

Coinperch Coinperch::NewCoinperch(std::string_view url, const nostr::SecretKey& key) {
  Coinperch c(key);
  // The paths begin with "/", so a slash kept here would be doubled in the request and in the
  // signed URL.
  c.URL = std::string(trimTrailingSlashes(url));
  c.HTTP.timeout = kCoinperchTimeout;
  c.HTTP.maxBody = kMaxAnswer;
  return c;
}

template <class Body, class Dest>
Status Coinperch::exchange(const Context& ctx, const char* method, std::string_view path, std::string_view query,
                           const Body* body, Dest* dest) const {
  auto req = http_json::request(method, URL + std::string(path), body);
  // The signed "u" tag never carries the query.
  auto auth = nostr::LightningAddressHeader(key_, method, req.url, req.body);
  if (!auth) return fail(auth.error());
  // Added only after signing; moved above the header call, the query would end up in the signed
  // URL. The body is signed too and must not change from here on.
  if (!query.empty()) req.url += "?" + std::string(query);
  req.headers.emplace_back("Authorization", std::move(*auth));
  req.headers.emplace_back("User-Agent", std::string(kUserAgent));
  return http_json::exchange(ctx, HTTP, std::move(req), EnvelopePolicy{method, path}, dest);
}

Result<CoinperchUser> Coinperch::User(const Context& ctx) const {
  UserData d;
  if (auto s = exchange(ctx, "GET", "/api/v2/user/info", "", kNoBody, &d); !s) return std::unexpected(s.error());
  return std::move(d.User);
}

Status Coinperch::SetMint(const Context& ctx, std::string_view mintURL) const {
  SetMintBody b{std::string(mintURL)};
  return exchange(ctx, "PATCH", "/api/v2/user/mint", "", &b, kNoDest);
}

Status Coinperch::SetLock(const Context& ctx) const {
  SetLockBody b;
  return exchange(ctx, "PATCH", "/api/v2/user/lock", "", &b, kNoDest);
}

Result<std::vector<CoinperchQuote>> Coinperch::Quotes(const Context& ctx, std::int64_t since) const {
  std::vector<CoinperchQuote> all;
  std::vector<CoinperchQuote> previous;
  for (int page = 0, offset = 0; page < kMaxQuotePages; ++page, offset += kQuotePageSize) {
    // The limit written here must equal kQuotePageSize, which sets both the offset step and the
    // test for a short page.
    std::string query = "limit=50&offset=" + std::to_string(offset);
    if (since > 0) query += "&since=" + std::to_string(since);
    QuotesData d;
    if (auto s = exchange(ctx, "GET", "/api/v2/wallet/quotes", query, kNoBody, &d); !s)
      return std::unexpected(s.error());
    // A service that ignores the offset answers the same full page for ever.
    if (page > 0 && !d.Quotes.empty() && d.Quotes == previous) return all;
    // Taken before the page is moved into previous. With 120 quotes the pages hold 50, 50 and 20,
    // and the third ends the loop; with exactly 100, an empty third page does.
    bool last = d.Quotes.size() < static_cast<std::size_t>(kQuotePageSize);
    all.insert(all.end(), d.Quotes.begin(), d.Quotes.end());
    if (last) return all;
    previous = std::move(d.Quotes);
  }
  // Reached after 20000 full pages, a million quotes; what was gathered is dropped, so a caller
  // never takes a partial list for the whole.
  return fail(sprintf("coinperch: more than %d pages of quotes; stopped listing", kMaxQuotePages));
}

}  // namespace qb::cashu
