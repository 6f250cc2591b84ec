/*
 * Keeps the mint's state and carries out its changes: keysets, quotes, proofs, signatures and a
 * ledger that adds them up. The methods ending in Locked expect the caller to hold mu_. They make
 * all their checks, largely through readInputs() and readOutputs(), before they alter anything, so
 * a refusal leaves the state as it was; then spend() records the proofs and sign() issues the
 * outputs. Money comes in through onInvoicePaid(), which makes a quote ready for mintLocked().
 * Money going out is only listed by settlePaid(), and the caller marks those invoices paid once
 * mu_ is free.
 */
#include "mint_service.h"

#include <algorithm>

#include "cashu/keyset_id.h"
#include "mint_internal.h"
#include "spending.h"

namespace sandbox {

namespace {

// Adds v unless the sum would pass 64 bits; then it returns false and leaves acc as it was.
// Comparing with UINT64_MAX - v keeps the test itself from wrapping.
bool addTo(std::uint64_t& acc, std::uint64_t v) {
  if (acc > UINT64_MAX - v) return false;
  acc += v;
  return true;
}

}  // namespace

// The handlers write straight into cfg through references, so cfg has to outlive the parsing of
// the options.
void addMintOptions(OptionTable& t, MintConfig& cfg) {
  t.add("mint-input-fee-ppk", "PPK", "input fee of the mint's active keyset, per proof in 1/1000 sat (default 100)",
        OptionTable::unsignedInteger(cfg.input_fee_ppk));
  t.add("mint-old-input-fee-ppk", "PPK", "input fee of the older, inactive keyset (default 0)",
        OptionTable::unsignedInteger(cfg.old_input_fee_ppk));
  t.add("mint-fee-reserve", "SATS", "Lightning fee reserve of every melt quote (default 2)",
        OptionTable::unsignedInteger(cfg.fee_reserve));
  t.add("mint-fee", "SATS", "Lightning fee really charged on a melt, at most the reserve (default 1)",
        OptionTable::unsignedInteger(cfg.fee_charged));
  t.add("mint-melt-outcome", "STATE", "what melts end in: PAID, UNPAID or PENDING (default PAID)",
        [&cfg](std::string_view v, std::string& err) {
          auto outcome = parseMeltQuoteState(v);
          // A bad value leaves the outcome set before in place and only reports the error.
          if (!outcome) {
            err = "expected PAID, UNPAID or PENDING";
            return false;
          }
          cfg.melt_outcome = *outcome;
          return true;
        });
  t.add("mint-legacy-quote-sig", "", "accept only the legacy form of signed mint requests (code 20008 otherwise)",
        [&cfg](std::string_view, std::string&) { return cfg.legacy_quote_sig_only = true; });
  // 63 is the highest order because amounts are 64-bit and makeKeyset() shifts 1 by the order. An
  // order of 3 gives keys for 1, 2, 4 and 8.
  t.add("mint-max-order", "N", "the mint has keys for 1, 2, 4, ..., 2^N (default 63)",
        OptionTable::integer(cfg.max_order, 0, 63));
  t.add("mint-quote-expiry", "SECONDS", "lifetime of mint and melt quotes (default 86400)",
        [&cfg](std::string_view v, std::string& err) {
          int secs = 0;
          // Parses into a local first, so a value out of range does not disturb the configured
          // lifetime.
          if (!OptionTable::integer(secs, 1, 100000000)(v, err)) return false;
          cfg.quote_expiry_seconds = secs;
          return true;
        });
}

json MintService::Keyset::keysJson() const {
  json keys = json::object();
  for (const auto& [amount, p] : pub) keys[std::to_string(amount)] = pointHex(p);
  // Swaps only the published keys. Signing still uses the right secrets, so signatures for 1 and 2
  // do not fit the keys shown, and the id was derived before the swap. The test for both keys
  // matters with a top order of 0, where there is no "2" and indexing would add a null entry.
  if (mismatched_keys && keys.contains("1") && keys.contains("2")) std::swap(keys["1"], keys["2"]);
  return keys;
}

json MintService::Keyset::entryJson() const {
  json j = {{"id", id}, {"unit", unit}, {"keys", keysJson()}};
  if (final_expiry) j["final_expiry"] = *final_expiry;
  return j;
}

json MintService::Ledger::toJson() const {
  // Every sat that came in through a paid quote is still out as ecash, held
  // by a melt in flight, gone out through Lightning, or kept as a fee.
  const auto outstanding = static_cast<std::int64_t>(issued - redeemed - pending);
  // Example: 100 sats are minted, then melted to pay 90 with an input fee of 1, a Lightning fee of
  // 1 and 8 sats of change. Issued is 108 and redeemed 100, so 100 + 100 equals 108 + 90 + 1 + 1 +
  // 0. Change needs no term of its own because sign() counts it as issued, and pending proofs are
  // not redeemed yet.
  const bool conserved = minted + redeemed == issued + invoices_paid + lightning_fees + input_fees + overpaid_kept;
  return {{"quotes_paid_sats", quotes_paid},
          {"minted_sats", minted},
          {"issued_sats", issued},
          {"change_sats", change},
          {"redeemed_sats", redeemed},
          {"pending_sats", pending},
          {"outstanding_sats", outstanding},
          {"input_fees_sats", input_fees},
          {"lightning_fees_sats", lightning_fees},
          {"overpaid_kept_sats", overpaid_kept},
          {"invoices_paid_sats", invoices_paid},
          {"invoices_paid", invoice_ids},
          {"conserved", conserved}};
}

// quote_purpose_ reads the member base_, as the parameter has been moved from by then, so base_
// must be declared ahead of it. Having the base path in the purpose lets several mints share one
// invoice book and still tell their own quotes apart.
MintService::MintService(MintConfig cfg, Server& server, InvoiceBook& invoices, std::string base, std::string name)
    : cfg_(std::move(cfg)),
      server_(server),
      invoices_(invoices),
      base_(std::move(base)),
      name_(std::move(name)),
      quote_purpose_("mint-quote:" + base_),
      pubkey_("02" + newKeypair().pubkey_hex) {
  // The older keyset comes first in the list, so a wallet has to look at the
  // active flag rather than take the first one.
  if (cfg_.old_keyset) keysets_.push_back(makeKeyset(cfg_.old_input_fee_ppk, std::nullopt, false));
  keysets_.push_back(makeKeyset(cfg_.input_fee_ppk, std::nullopt, true));
  // The callback holds this, so the service must stay alive while the invoice book can still
  // report payments.
  invoices_.onPaid([this](const Invoice& inv) { onInvoicePaid(inv); });
}

// Builds a keyset with a fresh random key for each power of two up to the top order. It does not
// add it to keysets_; the caller does.
MintService::Keyset MintService::makeKeyset(std::uint64_t input_fee_ppk, std::optional<std::int64_t> final_expiry,
                                            bool active, const std::string& unit) const {
  Keyset ks;
  ks.active = active;
  ks.unit = unit;
  ks.input_fee_ppk = input_fee_ppk;
  ks.final_expiry = final_expiry;
  std::map<std::string, std::string> keys;
  for (int i = 0; i <= cfg_.max_order; ++i) {
    // The shift is done in 64 bits, since a plain int could not hold the higher orders.
    const std::uint64_t amount = std::uint64_t{1} << i;
    ks.secret[amount] = newScalar();
    ks.pub[amount] = mulBase(ks.secret[amount]);
    keys[std::to_string(amount)] = pointHex(ks.pub[amount]);
  }
  // The id is derived from the keys, unit, fee and expiry, so it can only be computed once all of
  // them are set.
  ks.id = qb::cashu::KeysetIDv2(keys, ks.unit, input_fee_ppk, final_expiry);
  return ks;
}

// Finds inactive and unlisted keysets too, so a caller that wants to sign must check the active
// flag itself. The pointer leads into keysets_ and should not be kept after mu_ is released.
const MintService::Keyset* MintService::keyset(const std::string& id) const {
  for (const auto& ks : keysets_) {
    if (ks.id == id) return &ks;
  }
  return nullptr;
}

// The expiry second itself already counts as expired: with an expiry of 100, a request at 100 is
// too late.
bool MintService::expired(std::int64_t expiry) { return nowSeconds() >= expiry; }

// Creates an unpaid quote together with its invoice. The caller holds mu_, and the returned
// reference is to the stored quote, so it should be read before the lock is let go.
const MintService::MintQuote& MintService::newMintQuoteLocked(const std::string& id, std::uint64_t amount,
                                                              std::optional<Key32> lock, const std::string& lock_text,
                                                              const std::string& description) {
  MintQuote q;
  q.id = id;
  q.amount = amount;
  q.lock = lock;
  q.lock_text = lock_text;
  q.created_at = nowSeconds();
  q.expiry = q.created_at + cfg_.quote_expiry_seconds;
  // The invoice carries this mint's purpose and the quote id as its owner; onInvoicePaid() needs
  // both to find its way back to the quote. Invoice and quote get the same lifetime.
  const Invoice inv = invoices_.create(amount, quote_purpose_, id, description, cfg_.quote_expiry_seconds);
  q.request = inv.bolt11;
  q.invoice_id = inv.id;
  return mint_quotes_[id] = q;
}

json MintService::keysetsJson() const {
  json list = json::array();
  for (const auto& ks : keysets_) {
    // An unlisted keyset is hidden from wallets but still works, since keyset() does not look at
    // this flag. Inactive ones are listed, with the flag telling them apart.
    if (!ks.listed) continue;
    json j = {{"id", ks.id}, {"unit", ks.unit}, {"active", ks.active}, {"input_fee_ppk", ks.input_fee_ppk}};
    if (ks.final_expiry) j["final_expiry"] = *ks.final_expiry;
    list.push_back(j);
  }
  return list;
}

// The "input_fee_ppk" here is only the configured value. What a proof is charged is the fee stored
// in its own keyset, shown in the list of keysets.
json MintService::settingsJson() const {
  return {{"fee_reserve", cfg_.fee_reserve},
          {"fee_charged", cfg_.fee_charged},
          {"melt_outcome", stateText(cfg_.melt_outcome)},
          {"legacy_quote_sig_only", cfg_.legacy_quote_sig_only},
          {"wrong_preimage", cfg_.wrong_preimage},
          {"restore_answer", stateText(cfg_.restore_answer)},
          {"dleq", cfg_.dleq},
          {"p2pk", cfg_.p2pk},
          {"quote_expiry_seconds", cfg_.quote_expiry_seconds},
          {"input_fee_ppk", cfg_.input_fee_ppk},
          {"keysets", keysetsJson()}};
}

json MintService::infoJson() const {
  // What a wallet loads first (NUT-06): who the mint is and what it speaks.
  const json bolt11_sat = json::array({{{"method", "bolt11"}, {"unit", "sat"}}});
  const json supported = {{"supported", true}};
  json info = {{"name", name_},
               {"pubkey", pubkey_},
               {"version", "quillbox-sandbox/1"},
               {"description", "A local stand-in mint for tests: Lightning payments are simulated."},
               {"description_long",
                "Every invoice it issues is a real BOLT 11 invoice on regtest, paid only inside this sandbox (through "
                "its control interface, or by a melt at one of its mints)."},
               {"contact", json::array()},
               {"motd", ""},
               {"time", nowSeconds()},
               {"nuts",
                {{"4", {{"methods", bolt11_sat}, {"disabled", false}}},
                 {"5", {{"methods", bolt11_sat}, {"disabled", false}}},
                 {"7", supported},
                 {"8", supported},
                 {"9", supported},
                 {"20", supported}}}};
  // The optional entries follow the same settings as the behaviour: sign() adds a DLEQ proof only
  // with dleq set, and readInputs() checks spending conditions only with p2pk set. Changing one
  // side alone would make the mint announce what it does not do.
  if (cfg_.dleq) info["nuts"]["12"] = supported;
  if (cfg_.p2pk) {
    info["nuts"]["10"] = supported;
    info["nuts"]["11"] = supported;
  }
  return info;
}

json MintService::mintQuoteJson(const MintQuote& q) const {
  json j = {{"quote", q.id}, {"request", q.request},        {"amount", q.amount},
            {"unit", "sat"}, {"state", stateText(q.state)}, {"expiry", q.expiry}};
  // A quote without a lock says null rather than leaving the member out.
  j["pubkey"] = q.lock_text.empty() ? json(nullptr) : json(q.lock_text);
  return j;
}

json MintService::meltQuoteJson(const MeltQuote& q) const {
  json j = {{"quote", q.id},
            {"amount", q.amount},
            {"fee_reserve", q.fee_reserve},
            {"state", stateText(q.state)},
            {"expiry", q.expiry},
            {"request", q.request},
            {"unit", "sat"},
            {"payment_preimage", q.preimage.empty() ? json(nullptr) : json(q.preimage)}};
  // The member appears only when at least one change signature was made, so no change and no blank
  // outputs look the same to the wallet.
  if (!q.change.empty()) j["change"] = q.change;
  return j;
}

// Creates a quote from inside the program and can pay it at once. The lock is taken twice with the
// payment in between, because onInvoicePaid() needs mu_ to mark the quote paid.
MintQuoteView MintService::createQuote(std::uint64_t amount, const std::optional<Key32>& lock, bool paid) {
  std::string invoice_id, id;
  {
    std::lock_guard guard(mu_);
    const MintQuote& q = newMintQuoteLocked(randomHex(16), amount, lock, lock ? "02" + toHex(*lock) : "");
    // Both ids are copied, since the reference must not be used after the lock is released.
    id = q.id;
    invoice_id = q.invoice_id;
  }
  if (paid) invoices_.markPaid(invoice_id);
  std::lock_guard guard(mu_);
  // Looked up again so that the view shows the state and time that the payment has set.
  const MintQuote& q = mint_quotes_.at(id);
  return {q.id, q.amount, q.state, q.lock.has_value(), q.paid_at};
}

std::optional<MintQuoteState> MintService::quoteState(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = mint_quotes_.find(id);
  if (it == mint_quotes_.end()) return std::nullopt;
  return it->second.state;
}

void MintService::onInvoicePaid(const Invoice& inv) {
  // The book reports each paid invoice, also those of other mints or uses, and these are dropped
  // here before the lock is taken.
  if (inv.purpose != quote_purpose_) return;
  std::lock_guard lock(mu_);
  auto it = mint_quotes_.find(inv.owner);
  // Only an unpaid quote moves on, so a second report neither counts the amount twice nor turns an
  // issued quote back to paid.
  if (it == mint_quotes_.end() || it->second.state != MintQuoteState::Unpaid) return;
  it->second.state = MintQuoteState::Paid;
  it->second.paid_at = inv.paid_at;
  ledger_.quotes_paid += it->second.amount;
}

// Checks the proofs of a swap or melt and gathers their sum, fee and Y values in out. It marks
// nothing as spent; the caller does that with spend() once its other checks pass. On a refusal out
// may be partly filled and must not be used.
MintService::Answer MintService::readInputs(const json& list, Inputs& out) const {
  if (!list.is_array() || list.empty()) return Refusal{0, "no inputs provided"};
  std::set<std::string> seen;
  std::uint64_t ppk = 0;
  for (const auto& p : list) {
    const std::string *id = nullptr, *secret = nullptr, *c = nullptr;
    std::optional<std::uint64_t> amount;
    if (p.is_object()) {
      id = stringMember(p, "id");
      secret = stringMember(p, "secret");
      c = stringMember(p, "C");
      amount = unsignedMember(p, "amount");
    }
    if (!id || !secret || !c || !amount)
      return Refusal{0, "every input needs \"amount\", \"id\", \"secret\" and \"C\""};
    const Keyset* ks = keyset(*id);
    if (!ks) return Refusal{12001, "keyset is not known"};
    auto k = ks->secret.find(*amount);
    if (k == ks->secret.end())
      return Refusal{10003, "proof could not be verified: no key for amount " + std::to_string(*amount)};
    auto point = parsePoint(*c);
    auto y = hashSecret(*secret);
    // The mint checks a proof by computing it anew: the secret key for the amount times the point
    // hashed from the secret must equal C. Comparing pointHex() texts makes the spelling of the
    // sent point irrelevant.
    if (!point || !y || pointHex(mulPoint(k->second, *y)) != pointHex(*point)) {
      return Refusal{10003, "proof could not be verified"};
    }
    // Conditions in the secret are enforced only with this setting on. Without it a locked proof
    // is accepted like any other.
    if (cfg_.p2pk) {
      const std::string* witness = stringMember(p, "witness");
      if (auto no = checkSpendingCondition(*secret, witness, nowSeconds())) {
        // 20008 is what mints answer for a missing or invalid witness.
        return Refusal{no->malformed ? 10003 : 20008, no->why};
      }
    }
    const std::string y_hex = pointHex(*y);
    // Y stands for the secret, so the same proof listed twice is caught here. proofs_ could not
    // show it, as nothing is recorded until the whole request has passed.
    if (!seen.insert(y_hex).second) return Refusal{11007, "duplicate inputs provided"};
    if (auto st = proofs_.find(y_hex); st != proofs_.end()) {
      if (st->second.state == ProofState::Spent) return Refusal{11001, "token already spent"};
      return Refusal{20005, "proofs are pending in melt quote " + st->second.melt_quote};
    }
    if (!addTo(out.sum, *amount)) return Refusal{11006, "amount outside of limit range"};
    ppk += ks->input_fee_ppk;
    out.proofs.push_back({y_hex, *id, *amount});
  }
  // The fee is summed over all inputs and rounded up once, not per proof. Three inputs at 100 ppk
  // make 300 and cost 1 sat, ten make 1000 and also cost 1, eleven make 1100 and cost 2. Adding
  // the remainder test instead of 999 keeps the rounding from overflowing.
  out.fee = ppk / 1000 + (ppk % 1000 != 0);
  return std::nullopt;
}

// Checks the outputs to be signed and adds their amounts to sum, without signing anything. With
// blank set they are the change outputs of a melt: their amounts must be present but are ignored.
MintService::Answer MintService::readOutputs(const json& list, bool blank, std::vector<Output>& out,
                                             std::uint64_t& sum) const {
  if (!list.is_array()) return Refusal{0, "\"outputs\" must be a list"};
  std::set<std::string> seen;
  for (const auto& m : list) {
    const std::string *id = nullptr, *b = nullptr;
    std::optional<std::uint64_t> amount;
    if (m.is_object()) {
      id = stringMember(m, "id");
      b = stringMember(m, "B_");
      amount = unsignedMember(m, "amount");
    }
    if (!id || !b || !amount) return Refusal{0, "every output needs \"amount\", \"id\" and \"B_\""};
    const Keyset* ks = keyset(*id);
    if (!ks) return Refusal{12001, "keyset is not known"};
    // Only outputs need an active keyset. Inputs may come from an inactive one, which is how a
    // wallet moves old ecash to the current keys.
    if (!ks->active) return Refusal{12002, "keyset is inactive, cannot sign messages"};
    // Blank outputs get their amounts from the fee return.
    if (!blank && !ks->secret.count(*amount)) {
      return Refusal{11006, "amount outside of limit range: no key for " + std::to_string(*amount)};
    }
    auto point = parsePoint(*b);
    if (!point) return Refusal{0, "B_ is not a point"};
    // Keeps the text as sent, which a quote signature covers, beside the normalised key, by which
    // duplicates and earlier signatures are found. A blank output counts as 0, so sum does not
    // grow.
    Output o{*id, blank ? 0 : *amount, *b, pointHex(*point), *point};
    if (!seen.insert(o.b_key).second) return Refusal{11008, "duplicate outputs provided"};
    // reserved_ holds the change outputs of melts still in flight. Signing one of them elsewhere
    // would let the later change overwrite that entry in signed_.
    if (signed_.count(o.b_key) || reserved_.count(o.b_key)) {
      return Refusal{10002, "outputs have already been signed before"};
    }
    if (!addTo(sum, o.amount)) return Refusal{11006, "amount outside of limit range"};
    out.push_back(std::move(o));
  }
  return std::nullopt;
}

// Signs one output and records it. The keyset must exist and have a key for the amount, which
// readOutputs() has checked for ordinary outputs and returnChange() checks for blank ones.
json MintService::sign(const Output& o, std::uint64_t amount) {
  const Keyset* ks = keyset(o.keyset_id);
  const Key32& k = ks->secret.at(amount);
  const Point C_ = mulPoint(k, o.b);
  json dleq = nullptr;
  if (cfg_.dleq) {
    // Proves that the key used here is the one published for this amount, without showing it.
    const Dleq proof = proveDleq(k, ks->pub.at(amount), o.b, C_);
    dleq = {{"e", proof.e}, {"s", proof.s}};
  }
  // Stored by the output's point, so restore() can find it and readOutputs() can refuse to sign it
  // again. The DLEQ proof is kept as made, so a later change of the setting does not alter it.
  const Signed& s = signed_[o.b_key] = {amount, o.keyset_id, pointHex(C_), dleq};
  ledger_.issued += amount;
  return signatureJson(s);
}

json MintService::signatureJson(const Signed& s) {
  json j = {{"amount", s.amount}, {"id", s.keyset_id}, {"C_", s.c}};
  if (!s.dleq.is_null()) j["dleq"] = s.dleq;
  return j;
}

// Writes an entry for each input, which is what makes readInputs() refuse it from now on. The
// quote id is empty for a swap.
void MintService::spend(const Inputs& in, ProofState state, const std::string& melt_quote) {
  for (const auto& p : in.proofs) proofs_[p.y] = {state, p.amount, p.keyset_id, melt_quote};
}

// Issues ecash for a paid quote, once and for its exact amount.
MintService::Answer MintService::mintLocked(const json& body, json& answer) {
  const std::string* quote = stringMember(body, "quote");
  if (!quote) return Refusal{0, "\"quote\" must be a string"};
  auto it = mint_quotes_.find(*quote);
  if (it == mint_quotes_.end()) return Refusal{0, "quote not found"};
  MintQuote& q = it->second;
  // Tested before the expiry, so repeating a request that succeeded still says the tokens were
  // issued, even after the quote has run out.
  if (q.state == MintQuoteState::Issued) return Refusal{20002, "tokens have already been issued for quote"};
  // Tested before the payment, so a quote that was paid but has expired is refused as well.
  if (expired(q.expiry)) return Refusal{20007, "quote is expired"};
  if (q.state != MintQuoteState::Paid) return Refusal{20001, "quote request is not paid"};
  auto outputs_it = body.find("outputs");
  if (outputs_it == body.end()) return Refusal{0, "\"outputs\" must be a list"};
  std::vector<Output> outputs;
  std::uint64_t sum = 0;
  if (auto r = readOutputs(*outputs_it, false, outputs, sum)) return r;

  if (q.lock) {
    const std::string* sig = stringMember(body, "signature");
    if (!sig) return Refusal{20008, "signature for mint request invalid: the quote is locked to a key"};
    std::vector<QuoteSigOutput> covered;
    // The digest covers the outputs in the order of the request and with "B_" exactly as sent, so
    // normalising or sorting them here would make valid signatures fail.
    for (const auto& o : outputs) covered.push_back({o.amount, o.b_sent});
    // Just one form is accepted at a time: with the legacy setting on, a signature over the
    // current form is refused, and the other way round.
    std::optional<Key32> digest =
        cfg_.legacy_quote_sig_only ? quoteSigDigestLegacy(q.id, covered) : quoteSigDigest(q.id, covered);
    if (!digest || !verifySchnorr(*q.lock, *digest, *sig)) return Refusal{20008, "signature for mint request invalid"};
  }
  if (sum != q.amount) {
    return Refusal{11002, "transaction is not balanced: outputs " + std::to_string(sum) + " for a quote of " +
                              std::to_string(q.amount)};
  }
  json sigs = json::array();
  // All checks are done by now. Signing and the switch to Issued happen under one hold of mu_, so
  // two requests cannot both issue for the quote.
  for (const auto& o : outputs) sigs.push_back(sign(o, o.amount));
  q.state = MintQuoteState::Issued;
  ledger_.minted += q.amount;
  answer = {{"signatures", sigs}};
  return std::nullopt;
}

MintService::Answer MintService::swapLocked(const json& body, json& answer) {
  auto inputs_it = body.find("inputs");
  auto outputs_it = body.find("outputs");
  if (inputs_it == body.end() || outputs_it == body.end()) return Refusal{0, "a swap needs \"inputs\" and \"outputs\""};
  Inputs in;
  if (auto r = readInputs(*inputs_it, in)) return r;
  std::vector<Output> outputs;
  std::uint64_t sum = 0;
  if (auto r = readOutputs(*outputs_it, false, outputs, sum)) return r;
  // The first test keeps the unsigned subtraction from wrapping when the fee exceeds the inputs.
  // Two inputs of 8 and 2 at 100 ppk each cost 1 sat, so the outputs must add up to exactly 9.
  if (in.sum < in.fee || in.sum - in.fee != sum) {
    return Refusal{11002, "transaction is not balanced: inputs " + std::to_string(in.sum) + " - fee " +
                              std::to_string(in.fee) + " != outputs " + std::to_string(sum)};
  }
  spend(in, ProofState::Spent, "");
  ledger_.redeemed += in.sum;
  ledger_.input_fees += in.fee;
  json sigs = json::array();
  for (const auto& o : outputs) sigs.push_back(sign(o, o.amount));
  answer = {{"signatures", sigs}};
  return std::nullopt;
}

// Quotes the payment of an invoice from the shared book. It does not reserve the invoice, so
// several quotes may name the same one; meltLocked() sorts that out.
MintService::Answer MintService::meltQuoteLocked(const json& body, json& answer) {
  const std::string* request = stringMember(body, "request");
  const std::string* unit = stringMember(body, "unit");
  if (!request) return Refusal{0, "\"request\" must be a bolt11 invoice"};
  if (!unit || *unit != "sat") return Refusal{11005, "unit in request is not supported"};
  auto inv = invoices_.lookupBolt11(*request);
  if (!inv) return Refusal{0, "invoice not recognised (only the sandbox's own invoices can be paid)"};
  auto melt = invoice_melts_.find(inv->id);
  // Both sources are needed: settlePaid() notes the invoice as paid under the lock, while the book
  // learns of it only after the lock is released.
  if (inv->paid || (melt != invoice_melts_.end() && melt->second == MeltQuoteState::Paid)) {
    return Refusal{20006, "invoice already paid"};
  }
  MeltQuote q;
  q.id = randomHex(16);
  q.request = *request;
  q.invoice_id = inv->id;
  q.amount = inv->amount_sats;
  q.fee_reserve = cfg_.fee_reserve;
  q.created_at = nowSeconds();
  q.expiry = q.created_at + cfg_.quote_expiry_seconds;
  answer = meltQuoteJson(melt_quotes_[q.id] = q);
  return std::nullopt;
}

// Pays a quote's invoice with ecash. The configured outcome decides whether the proofs end up
// spent, pending or untouched; all refusals come before that choice.
MintService::Answer MintService::meltLocked(const json& body, json& answer, std::vector<std::string>& pay) {
  const std::string* quote = stringMember(body, "quote");
  if (!quote) return Refusal{0, "\"quote\" must be a string"};
  auto it = melt_quotes_.find(*quote);
  if (it == melt_quotes_.end()) return Refusal{0, "quote not found"};
  MeltQuote& q = it->second;
  if (q.state == MeltQuoteState::Paid) return Refusal{20006, "invoice already paid"};
  if (q.state == MeltQuoteState::Pending) return Refusal{20005, "quote is pending"};
  if (expired(q.expiry)) return Refusal{20007, "quote is expired"};
  auto inv = invoices_.lookup(q.invoice_id);
  auto melt = invoice_melts_.find(q.invoice_id);
  // The state is kept per invoice because another quote may be paying the same one. An empty
  // optional equals neither Paid nor Pending, so an invoice not seen before passes both tests.
  const auto in_flight = melt == invoice_melts_.end() ? std::nullopt : std::optional(melt->second);
  if ((inv && inv->paid) || in_flight == MeltQuoteState::Paid) return Refusal{20006, "invoice already paid"};
  if (in_flight == MeltQuoteState::Pending) return Refusal{20005, "invoice payment is pending"};

  auto inputs_it = body.find("inputs");
  if (inputs_it == body.end()) return Refusal{0, "a melt needs \"inputs\""};
  Inputs in;
  if (auto r = readInputs(*inputs_it, in)) return r;
  std::vector<Output> blanks;
  std::uint64_t unused = 0;
  // Outputs are optional here, and null counts as none; whatever is overpaid is then kept by the
  // mint.
  if (auto o = body.find("outputs"); o != body.end() && !o->is_null()) {
    if (auto r = readOutputs(*o, true, blanks, unused)) return r;
  }
  std::uint64_t need = q.amount;
  // The inputs must cover the whole reserve, not just the fee charged later. For an amount of 90,
  // a reserve of 2 and an input fee of 1 they need at least 93. The middle test keeps the
  // subtraction from wrapping.
  if (!addTo(need, q.fee_reserve) || in.sum < in.fee || in.sum - in.fee < need) {
    return Refusal{11002, "not enough inputs provided for melt: " + std::to_string(in.sum) + " - fee " +
                              std::to_string(in.fee) + " < amount " + std::to_string(q.amount) + " + fee reserve " +
                              std::to_string(q.fee_reserve)};
  }

  const MeltQuoteState outcome = cfg_.melt_outcome;
  // A failed payment is a normal answer, not a refusal. No proof is marked and the quote stays
  // unpaid, so the wallet can try again with the same inputs.
  if (outcome == MeltQuoteState::Unpaid) {
    answer = meltQuoteJson(q);
    return std::nullopt;
  }
  // The quote stores all that settlePaid() needs, so a pending melt can be finished later without
  // the request at hand.
  q.input_ys.clear();
  for (const auto& p : in.proofs) q.input_ys.push_back(p.y);
  q.input_sum = in.sum;
  q.input_fee = in.fee;
  // Capping the fee at the reserve, together with the check above, ensures that the change worked
  // out in settlePaid() cannot fall below zero.
  q.fee_charged = std::min(cfg_.fee_charged, q.fee_reserve);
  q.blanks = std::move(blanks);
  if (outcome == MeltQuoteState::Paid) {
    // Runs before settlePaid() because it creates the entries with amount and keyset; settlePaid()
    // only updates state and quote.
    spend(in, ProofState::Spent, q.id);
    settlePaid(q, pay);
  } else {
    spend(in, ProofState::Pending, q.id);
    // Holds the change outputs for this quote until it is settled, so that no other request can
    // have them signed meanwhile.
    for (const auto& b : q.blanks) reserved_[b.b_key] = q.id;
    q.state = MeltQuoteState::Pending;
    ledger_.pending += in.sum;
    invoice_melts_[q.invoice_id] = MeltQuoteState::Pending;
  }
  answer = meltQuoteJson(q);
  return std::nullopt;
}

// Completes a melt from what the quote has stored. The caller holds mu_ and later marks the
// invoices in pay as paid. The pending total is not touched here, so a caller that settles a
// pending melt has to lower it itself.
void MintService::settlePaid(MeltQuote& q, std::vector<std::string>& pay) {
  for (const auto& y : q.input_ys) {
    ProofEntry& p = proofs_[y];
    p.state = ProofState::Spent;
    p.melt_quote = q.id;
  }
  ledger_.redeemed += q.input_sum;
  ledger_.input_fees += q.input_fee;
  ledger_.lightning_fees += q.fee_charged;
  ledger_.invoices_paid += q.amount;
  ledger_.invoice_ids.push_back(q.invoice_id);
  // Does nothing for a melt paid at once, whose outputs were not reserved.
  for (const auto& b : q.blanks) reserved_.erase(b.b_key);
  // For inputs of 100, an input fee of 1, an amount of 90 and a Lightning fee of 1, 8 sats go back
  // as change. The blanks are passed by reference, so they may be cleared only afterwards.
  returnChange(q, q.input_sum - q.input_fee - q.amount - q.fee_charged, q.blanks);
  q.blanks.clear();
  q.state = MeltQuoteState::Paid;
  // The preimage is the payment's receipt: whoever paid learns it.
  auto inv = invoices_.lookup(q.invoice_id);
  // A random value stands in when the setting asks for a wrong preimage or the book does not have
  // the invoice, so the wallet gets a preimage in either case, though not a matching one.
  q.preimage = cfg_.wrong_preimage || !inv ? randomHex(32) : inv->preimage;
  invoice_melts_[q.invoice_id] = MeltQuoteState::Paid;
  pay.push_back(q.invoice_id);
}

// Splits the overpaid sum into powers of two and signs a blank output for each, as far as they
// reach. An overpaid 13 is 8 + 4 + 1: with two blanks the wallet gets 8 and 4, and the mint keeps
// 1.
void MintService::returnChange(MeltQuote& q, std::uint64_t overpaid, const std::vector<Output>& blanks) {
  // Largest pieces first, so that too few blank outputs lose the least.
  std::size_t next = 0;
  for (int bit = 63; bit >= 0; --bit) {
    const std::uint64_t piece = std::uint64_t{1} << bit;
    if (!(overpaid & piece)) continue;
    // If the blank's keyset has no key for the piece, the piece is kept but the blank is not used
    // up, so it can still take a smaller one. With a top order of 3, a piece of 16 is kept and the
    // same blank may then carry 8.
    if (next < blanks.size() && keyset(blanks[next].keyset_id)->secret.count(piece)) {
      q.change.push_back(sign(blanks[next++], piece));
      ledger_.change += piece;
    } else {
      ledger_.overpaid_kept += piece;
    }
  }
}

}  // namespace sandbox
