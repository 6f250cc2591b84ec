/*
 * Speaks a Cashu mint's HTTP interface. An endpoint method fills a request record, sends it
 * through Mint::exchange and returns the decoded answer or the error; json_fields in a record
 * gives the wire names. MintPolicy sits between transport and decoding and turns refusals into a
 * MintError, whose code mintErrorCode later digs out of a wrapped error. The request methods are
 * const and share just the URL and the HTTP settings, so none depends on an earlier call. StatesOf
 * is layered on CheckState and sends nothing itself.
 */
#include "cashu/mint.h"

#include <set>

#include "base/encoding.h"
#include "base/http_json.h"
#include "base/json.h"
#include "cashu/bdhke.h"

namespace qb::cashu {

namespace {

using json::field;
using json::Omit;

// Request bodies are maps on the wire: their members are declared in the
// order of their names, which is the order a map is written in.
struct MintRequest {
  std::vector<BlindedMessage> Outputs;
  std::string Quote;
  std::string Signature;
  static constexpr auto json_fields() {
    return std::tuple{field("outputs", &MintRequest::Outputs), field("quote", &MintRequest::Quote),
                      field("signature", &MintRequest::Signature, Omit::Empty)};
  }
};

struct SwapRequest {
  std::vector<Proof> Inputs;
  std::vector<BlindedMessage> Outputs;
  static constexpr auto json_fields() {
    return std::tuple{field("inputs", &SwapRequest::Inputs), field("outputs", &SwapRequest::Outputs)};
  }
};

// Amount and Unit are written whatever they hold, while an empty Pubkey vanishes: 100 sats without
// a lock is sent as {"amount":100,"unit":"sat"}.
struct MintQuoteRequest {
  std::uint64_t Amount = 0;
  std::string Pubkey;
  std::string Unit;
  static constexpr auto json_fields() {
    return std::tuple{field("amount", &MintQuoteRequest::Amount),
                      field("pubkey", &MintQuoteRequest::Pubkey, Omit::Empty), field("unit", &MintQuoteRequest::Unit)};
  }
};

struct MeltQuoteRequest {
  std::string Request;
  std::string Unit;
  static constexpr auto json_fields() {
    return std::tuple{field("request", &MeltQuoteRequest::Request), field("unit", &MeltQuoteRequest::Unit)};
  }
};

struct MeltRequest {
  std::vector<Proof> Inputs;
  std::vector<BlindedMessage> Outputs;  // [] when there are none
  std::string Quote;
  static constexpr auto json_fields() {
    return std::tuple{field("inputs", &MeltRequest::Inputs), field("outputs", &MeltRequest::Outputs),
                      field("quote", &MeltRequest::Quote)};
  }
};

struct CheckStateRequest {
  std::vector<std::string> Ys;
  static constexpr auto json_fields() { return std::tuple{field("Ys", &CheckStateRequest::Ys)}; }
};

struct RestoreRequest {
  std::vector<BlindedMessage> Outputs;
  static constexpr auto json_fields() { return std::tuple{field("outputs", &RestoreRequest::Outputs)}; }
};

struct KeysetsAnswer {
  std::vector<Keyset> Keysets;
  static constexpr auto json_fields() { return std::tuple{field("keysets", &KeysetsAnswer::Keysets)}; }
};

struct KeysAnswer {
  std::vector<KeysetKeys> Keysets;
  static constexpr auto json_fields() { return std::tuple{field("keysets", &KeysAnswer::Keysets)}; }
};

struct SignaturesAnswer {
  std::vector<BlindSignature> Signatures;
  static constexpr auto json_fields() { return std::tuple{field("signatures", &SignaturesAnswer::Signatures)}; }
};

// State starts as Unknown, so an entry without a state is not mistaken for spent or unspent.
struct StateEntry {
  std::string Y;
  ProofState State = ProofState::Unknown;
  static constexpr auto json_fields() {
    return std::tuple{field("Y", &StateEntry::Y), field("state", &StateEntry::State)};
  }
};

struct StatesAnswer {
  std::vector<StateEntry> States;
  static constexpr auto json_fields() { return std::tuple{field("states", &StatesAnswer::States)}; }
};

struct RestoreAnswer {
  std::vector<BlindedMessage> Outputs;
  std::vector<BlindSignature> Signatures;
  std::vector<BlindSignature> Promises;
  static constexpr auto json_fields() {
    return std::tuple{field("outputs", &RestoreAnswer::Outputs), field("signatures", &RestoreAnswer::Signatures),
                      field("promises", &RestoreAnswer::Promises)};
  }
};

// Inputs as the mint is shown them: a proof's DLEQ holds its blinding
// factor, which would let the mint link the proof to the output it signed.
std::vector<Proof> withoutDLEQ(const std::vector<Proof>& inputs) {
  std::vector<Proof> out = inputs;
  for (auto& p : out) p.Dleq.reset();
  return out;
}

struct ErrorAnswer {
  std::string Detail;
  std::int64_t Code = 0;
  static constexpr auto json_fields() {
    return std::tuple{field("detail", &ErrorAnswer::Detail), field("code", &ErrorAnswer::Code)};
  }
};

}  // namespace

Error MintError::make(std::int64_t status, std::string detail, std::int64_t code) {
  auto d = std::make_shared<MintError>();
  d->Status = status;
  d->Detail = std::move(detail);
  d->Code = code;
  // Built from d->Detail because detail has been moved from, and before d itself is handed to the
  // Error. Status 400, detail "bad quote" and code 7 give "mint: 400 bad quote (code 7)".
  std::string text = sprintf("mint: %lld %s (code %lld)", static_cast<long long>(status), d->Detail.c_str(),
                             static_cast<long long>(code));
  return Error(std::move(text), std::move(d));
}

std::int64_t mintErrorCode(const Error& err) {
  const auto* m = err.find<MintError>();
  // 0 also comes back for a MintError whose body held no code, so it does not prove that err came
  // from elsewhere.
  return m ? m->Code : 0;
}

Mint Mint::NewMint(std::string_view url) {
  Mint m;
  m.URL = std::string(trimTrailingSlashes(url));
  m.HTTP.timeout = kMintTimeout;
  m.HTTP.maxBody = kMaxAnswer;
  return m;
}

namespace {

// The mint's rules: a status of 300 or more is a MintError from the body's
// "detail" and "code" (the trimmed body when there is no detail); any other
// answer is the record asked for.
struct MintPolicy {
  static constexpr bool refuseTruncated = false;
  Result<std::optional<json::Value>> accept(HttpResponse& resp, bool wanted) const {
    if (resp.status >= 300) {
      ErrorAnswer e;
      (void)json::decode(resp.body, e);  // a wrong-typed member stays empty; the other is still read
      // A body of {"code":7} has no detail, so the whole body text becomes the detail and the code
      // is still kept; a plain "oops" gives detail "oops" and code 0.
      if (e.Detail.empty()) e.Detail = std::string(trimSpace(resp.body));
      return fail(MintError::make(resp.status, std::move(e.Detail), e.Code));
    }
    // When the caller wants no answer record, the body is not parsed, so an empty or non-JSON body
    // still counts as success.
    if (!wanted) return std::optional<json::Value>();
    auto v = json::parse(resp.body);
    if (!v) return fail(v.error());
    return std::optional<json::Value>(std::move(*v));
  }
};

constexpr auto kNone = http_json::kNoBody;

}  // namespace

// The methods below reach the network through this one path: it builds the request, adds the agent
// header, and passes HTTP and MintPolicy to http_json, which fills dest. The template can be
// defined here, and not in the header, because its callers are here too.
template <class Body, class Dest>
Status Mint::exchange(const Context& ctx, const char* method, std::string_view path, const Body* body,
                      Dest* dest) const {
  auto req = http_json::request(method, URL + std::string(path), body);
  req.headers.emplace_back("User-Agent", std::string(kUserAgent));
  return http_json::exchange(ctx, HTTP, std::move(req), MintPolicy{}, dest);
}

Result<MintInfo> Mint::Info(const Context& ctx) const {
  MintInfo info;
  if (auto s = exchange(ctx, "GET", "/v1/info", kNone, &info); !s) return std::unexpected(s.error());
  return info;
}

Result<std::vector<Keyset>> Mint::Keysets(const Context& ctx) const {
  KeysetsAnswer a;
  if (auto s = exchange(ctx, "GET", "/v1/keysets", kNone, &a); !s) return std::unexpected(s.error());
  return std::move(a.Keysets);
}

Result<KeysetKeys> Mint::Keys(const Context& ctx, std::string_view id) const {
  KeysAnswer a;
  if (auto s = exchange(ctx, "GET", "/v1/keys/" + std::string(id), kNone, &a); !s) return std::unexpected(s.error());
  // The mint chooses what it lists, so the id is compared instead of taking the first entry.
  // Whether the keys fit that id is a separate check, VerifyKeysetID.
  for (auto& k : a.Keysets)
    if (k.ID == id) return std::move(k);
  return fail(sprintf("mint: keyset %s not returned", std::string(id).c_str()));
}

Result<std::vector<BlindSignature>> Mint::MintTokens(const Context& ctx, std::string_view quote,
                                                     const std::vector<BlindedMessage>& outputs,
                                                     std::string_view signature) const {
  // Filled by position: Quote and Signature are both strings, so swapping their declarations would
  // still compile and send each under the other's name.
  MintRequest body{outputs, std::string(quote), std::string(signature)};
  SignaturesAnswer a;
  if (auto s = exchange(ctx, "POST", "/v1/mint/bolt11", &body, &a); !s) return std::unexpected(s.error());
  // The count is not compared with outputs here; a caller that pairs signatures with outputs by
  // position has to check it.
  return std::move(a.Signatures);
}

// An error does not prove the inputs are unspent: the connection can fail after the mint has
// acted. StatesOf can help to settle which it was.
Result<std::vector<BlindSignature>> Mint::Swap(const Context& ctx, const std::vector<Proof>& inputs,
                                               const std::vector<BlindedMessage>& outputs) const {
  SwapRequest body{withoutDLEQ(inputs), outputs};
  SignaturesAnswer a;
  if (auto s = exchange(ctx, "POST", "/v1/swap", &body, &a); !s) return std::unexpected(s.error());
  return std::move(a.Signatures);
}

Result<MintQuote> Mint::NewMintQuote(const Context& ctx, std::uint64_t amount, std::string_view pubkey) const {
  MintQuoteRequest body{amount, std::string(pubkey), "sat"};
  MintQuote q;
  if (auto s = exchange(ctx, "POST", "/v1/mint/quote/bolt11", &body, &q); !s) return std::unexpected(s.error());
  return q;
}

Result<MintQuote> Mint::MintQuoteState(const Context& ctx, std::string_view quote) const {
  MintQuote q;
  // The quote id is escaped because a "/" or "?" in it would otherwise change the path that is
  // asked for.
  if (auto s = exchange(ctx, "GET", "/v1/mint/quote/bolt11/" + escapePathSegment(quote), kNone, &q); !s)
    return std::unexpected(s.error());
  return q;
}

Result<MeltQuote> Mint::NewMeltQuote(const Context& ctx, std::string_view request) const {
  MeltQuoteRequest body{std::string(request), "sat"};
  MeltQuote q;
  if (auto s = exchange(ctx, "POST", "/v1/melt/quote/bolt11", &body, &q); !s) return std::unexpected(s.error());
  return q;
}

Result<MeltQuote> Mint::MeltQuoteState(const Context& ctx, std::string_view quote) const {
  MeltQuote q;
  if (auto s = exchange(ctx, "GET", "/v1/melt/quote/bolt11/" + escapePathSegment(quote), kNone, &q); !s)
    return std::unexpected(s.error());
  return q;
}

Result<MeltQuote> Mint::Melt(const Context& ctx, std::string_view quote, const std::vector<Proof>& inputs,
                             const std::vector<BlindedMessage>& outputs) const {
  MeltRequest body{withoutDLEQ(inputs), outputs, std::string(quote)};
  MeltQuote q;
  if (auto s = exchange(ctx, "POST", "/v1/melt/bolt11", &body, &q); !s) return std::unexpected(s.error());
  return q;
}

Result<std::map<std::string, ProofState>> Mint::CheckState(const Context& ctx,
                                                           const std::vector<std::string>& ys) const {
  CheckStateRequest body{ys};
  StatesAnswer a;
  if (auto s = exchange(ctx, "POST", "/v1/checkstate", &body, &a); !s) return std::unexpected(s.error());
  // An answer that names a proof not asked about, or one proof twice, says
  // two things at once: none of it is taken, whatever the entries say.
  const std::set<std::string> asked(ys.begin(), ys.end());
  std::map<std::string, ProofState> out;
  for (auto& e : a.States) {
    // Names are compared as exact text, so a Y returned in another letter case counts as not asked
    // about.
    if (!asked.contains(e.Y)) return fail("mint: the state answer names a proof that was not asked about");
    if (!out.emplace(e.Y, e.State).second) return fail("mint: the state answer names a proof twice");
  }
  // Shorter answers pass: a Y the mint left out has no entry, and the caller has to treat that as
  // unknown.
  return out;
}

// Keeps ys parallel to proofs and asked free of repeats, then maps the answer back by position.
// For secrets giving points P, P, none and R, ys is P, P, "", R and asked is P, R; if the mint
// names both, the result is the state of P twice, Unknown, then the state of R.
Result<std::vector<ProofState>> Mint::StatesOf(const Context& ctx, const std::vector<Proof>& proofs) const {
  std::vector<std::string> ys;  // "" for a secret with no point, which no mint can have signed
  std::vector<std::string> asked;
  std::set<std::string> once;
  for (const auto& p : proofs) {
    auto y = Y(p.Secret);
    ys.push_back(y ? *y : std::string());
    // Each Y asked once: an honest answer then names each once.
    if (y && once.insert(*y).second) asked.push_back(*y);
  }
  std::vector<ProofState> out(proofs.size(), ProofState::Unknown);
  // With no proofs, or none whose secret has a point, the mint is not contacted at all.
  if (asked.empty()) return out;
  auto states = CheckState(ctx, asked);
  if (!states) return std::unexpected(states.error());
  for (std::size_t i = 0; i < ys.size(); ++i)
    if (auto it = states->find(ys[i]); !ys[i].empty() && it != states->end()) out[i] = it->second;
  return out;
}

Result<RestoreResult> Mint::Restore(const Context& ctx, const std::vector<BlindedMessage>& outputs) const {
  RestoreRequest body{outputs};
  RestoreAnswer a;
  if (auto s = exchange(ctx, "POST", "/v1/restore", &body, &a); !s) return std::unexpected(s.error());
  RestoreResult r;
  // Positions in r.Signatures go with r.Outputs, the mint's own list, and not with the outputs
  // sent, as unsigned ones may be left out.
  r.Outputs = std::move(a.Outputs);
  r.Signatures = a.Signatures.empty() ? std::move(a.Promises) : std::move(a.Signatures);
  return r;
}

}  // namespace qb::cashu
