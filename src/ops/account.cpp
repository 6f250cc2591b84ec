/*
 * Carries out one account's mail and wallet operations and turns bare failures into messages that
 * say what to do next. Waits for a code or link build a filter, pass through waitMatching to the
 * mail client, and then read the result out of the message with the same codeOf or linkOf that the
 * filter used. Wallet operations that open the wallet hold walletMu_ while they run, so methods
 * that combine several of them take no lock themselves. A paid send goes from Send through
 * paymentRequired and PayInvoice back to Send, and funding runs as CreateInvoice, WaitForInvoice,
 * CollectInvoice in that order.
 */
#include "ops/account.h"

#include <algorithm>

#include "cashu/bolt11.h"
#include "mail/wait.h"
#include "ops/duration.h"

namespace qb::ops {

namespace mw = qb::mailbox_wallet;

// Both 1 and -1 take the singular; 0 gives "0 sats".
std::string satsText(std::int64_t n) { return std::to_string(n) + (n == 1 || n == -1 ? " sat" : " sats"); }

namespace {

// Mail text goes to the matcher in pieces of at most this many bytes: the
// standard library's matcher recurses per character, and a body is the
// sender's to make long.
constexpr std::size_t kMaxPiece = 1024;

// What a match yields: its first group when the pattern has one that took
// part, else the whole match.
std::string matchYield(const std::smatch& m) { return m.size() > 1 && m[1].matched ? m[1].str() : m[0].str(); }

// The matcher may give up on a hard case by throwing; that is no match.
bool searchOnce(const std::string& text, std::smatch& m, const std::regex& re) {
  try {
    return std::regex_search(text, m, re);
  } catch (const std::regex_error&) {
    return false;
  }
}

// Tries the text line by line, and each line in pieces of kMaxPiece bytes, so a line of 2500 bytes
// is searched as 1024, 1024 and 452. A match therefore never spans a line break or a piece
// boundary, and ^ and $ can match at the edges of a piece. Blank lines are skipped, so a pattern
// is not tried on them.
bool searchIn(std::string_view text, const std::regex& re, std::string& found) {
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    // The last line may have no newline after it, and remove_prefix must not go past the end: for
    // "ab" the line is 2 bytes long, and min(2, 3) removes 2.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    for (std::size_t at = 0; at < line.size(); at += kMaxPiece) {
      // The match results hold iterators into this string, so it has to be a named object that
      // lives until matchYield has copied the text out.
      const std::string piece(line.substr(at, kMaxPiece));
      std::smatch m;
      if (!searchOnce(piece, m, re)) continue;
      found = matchYield(m);
      // A match that yields no text does not end the search; the next piece is tried.
      if (!found.empty()) return true;
    }
  }
  return false;
}

// The pattern must cover the text from end to end, unlike in searchIn. Text longer than kMaxPiece
// counts as no match, and so does a match whose yield is empty, since callers read an empty string
// as "no code".
bool matchesWhole(const std::string& text, const std::regex& re, std::string& found) {
  std::smatch m;
  if (text.size() > kMaxPiece) return false;
  try {
    if (!std::regex_match(text, m, re)) return false;
  } catch (const std::regex_error&) {
    return false;
  }
  found = matchYield(m);
  return !found.empty();
}

// Answers only whether the pattern occurs somewhere in the text. Nothing is cut into pieces here:
// a text longer than kMaxPiece simply does not match.
bool searches(const std::string& text, const std::regex& re) {
  std::smatch m;
  return text.size() <= kMaxPiece && searchOnce(text, m, re);
}

}  // namespace

// The std::regex constructor reports bad syntax by throwing; the exception stops here and becomes
// an ordinary failure whose message begins with what.
Result<std::regex> compilePattern(std::string_view text, std::string_view what) {
  try {
    return std::regex(text.begin(), text.end(), std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return fail(std::string(what) + " is not a regular expression: " + e.what());
  }
}

// The pointer returned leads into the Links of m, so it is good only while m lives and its list is
// left alone.
const mail::Link* linkOf(const mail::Message& m, const std::regex* match) {
  if (!m.Links || m.Links->empty()) return nullptr;
  if (match != nullptr) {
    for (const auto& l : *m.Links)
      if (searches(l.URL, *match)) return &l;
    // With a pattern there is no falling back to the action link or the first one: the caller
    // asked for a particular link, and another would be a wrong answer.
    return nullptr;
  }
  for (const auto& l : *m.Links)
    if (l.Action) return &l;
  return &m.Links->front();
}

// The first entry is recognised by its address, not its URL, so two links with the same URL both
// stay in the list. The pointers lead into m, as those of linkOf do.
std::vector<const mail::Link*> linksInOrder(const mail::Message& m) {
  std::vector<const mail::Link*> out;
  const mail::Link* first = linkOf(m);
  if (first == nullptr) return out;
  out.push_back(first);
  for (const auto& l : *m.Links)
    if (&l != first) out.push_back(&l);
  return out;
}

// Without a pattern only the service's own codes count, and the subject and text are not searched.
// With one, those codes are tried first because each must match whole, which is stricter than
// finding the pattern somewhere in running text.
std::string codeOf(const mail::Message& m, const std::regex* pattern) {
  if (pattern == nullptr) return m.Codes && !m.Codes->empty() ? m.Codes->front() : std::string();
  std::string found;
  if (m.Codes)
    for (const auto& c : *m.Codes)
      if (matchesWhole(c, *pattern, found)) return found;
  // The subject comes before the text: the || stops at the first hit, and found then holds that
  // one.
  if (searchIn(m.Subject, *pattern, found) || searchIn(m.Text, *pattern, found)) return found;
  return {};
}

std::optional<PaymentRequired> paymentRequired(const Error& err) {
  const auto* api = err.find<mail::APIError>();
  if (api == nullptr || api->Status != 402) return std::nullopt;
  PaymentRequired p;
  // A member of another type leaves its field empty; the two the next step
  // needs must be there.
  (void)json::decode(api->Body, p);
  // The amount is not required here. If the answer leaves it out it stays 0, and SendPaying then
  // compares the invoice against 0.
  if (p.Invoice.empty() || p.PaymentID.empty()) return std::nullopt;
  return p;
}

// Failures are built by wrapping this object, so that Error::is can still recognise them behind
// the added detail.
const Error ErrPaidNotMinted{"the invoice is paid, but minting failed (wallet balance tries again)"};

Account::Account(const mail::Client& client, Places places, Seams seams)
    : client_(client), places_(std::move(places)), seams_(std::move(seams)) {}

// ---------------------------------------------------------------- mail

Result<mail::Mailbox> Account::Mailbox(const Context& ctx) const { return client_.Mailbox(ctx); }

Result<mail::Mailbox> Account::CreateMailbox(const Context& ctx, std::string_view name,
                                             const std::function<void()>& beforeMining,
                                             std::shared_ptr<nostr::MineProgress> progress) const {
  auto existing = client_.Mailbox(ctx);
  if (existing) {
    // The address shown is the mailbox's first one, or its npub when it lists none.
    const std::string address =
        existing->Addresses && !existing->Addresses->empty() ? existing->Addresses->front() : existing->Npub;
    return fail("this key already has a mailbox, " + address + "; quillbox whoami shows it");
  }
  const auto* api = existing.error().find<mail::APIError>();
  // Only a 404 means that the key has no mailbox yet. Any other failure leaves that open, so it is
  // returned before any mining starts.
  if (api == nullptr || api->Status != 404) return std::unexpected(existing.error());
  if (beforeMining) beforeMining();
  auto made = client_.CreateMailbox(ctx, name, std::move(progress));
  if (!made) {
    const auto* refused = made.error().find<mail::APIError>();
    // The advice fits only a name the caller chose; with an empty name there is none to change,
    // and the 409 goes back as it came.
    if (refused != nullptr && refused->Status == 409 && !name.empty())
      return fail(Error::wrap("", made.error(), "; choose another name"));
  }
  return made;
}

Result<mail::Alias> Account::CreateAlias(const Context& ctx, const AliasRequest& req) const {
  return client_.CreateAlias(ctx, req.ttlHours, req.allowFrom, req.label);
}

Result<std::optional<std::vector<mail::Alias>>> Account::Aliases(const Context& ctx) const {
  return client_.Aliases(ctx);
}

Result<std::optional<std::vector<mail::Message>>> Account::Messages(const Context& ctx, std::string_view after,
                                                                    std::int64_t limit) const {
  return client_.Messages(ctx, after, limit, 0);
}

Result<std::optional<std::vector<mail::Message>>> Account::Messages(const Context& ctx, std::string_view after,
                                                                    std::int64_t limit,
                                                                    const WaitRequest& filters) const {
  // With no filter text the service can apply the limit itself, so the plain overload is enough.
  if (filters.from.empty() && filters.to.empty() && filters.subject.empty()) return Messages(ctx, after, limit);
  // The service cannot filter on the sealed fields: all are listed and
  // opened here, and the limit counts what is kept.
  auto all = client_.Messages(ctx, after, 0, 0);
  // A failure and an answer without a list are both handed back unchanged; only a real list is
  // filtered.
  if (!all || !*all) return all;
  const mail::Filter f{.FromHas = filters.from, .ToHas = filters.to, .SubjectHas = filters.subject};
  std::vector<mail::Message> kept;
  for (auto& m : **all) {
    // The limit is checked before the next message is looked at: with limit 2, the loop ends as
    // soon as two are kept, however many were passed over. A limit of 0 or less keeps every match.
    if (limit > 0 && static_cast<std::int64_t>(kept.size()) >= limit) break;
    if (f.matchesText(m)) kept.push_back(std::move(m));
  }
  return std::optional<std::vector<mail::Message>>(std::move(kept));
}

Result<mail::Message> Account::Message(const Context& ctx, std::string_view id, bool html) const {
  return client_.Message(ctx, id, html);
}

Status Account::DeleteMessage(const Context& ctx, std::string_view id) const { return client_.DeleteMessage(ctx, id); }

// The three text conditions come from req and overwrite whatever the filter had in those fields;
// the caller's CodesOnly, LinksOnly and Holds are kept. Only a time-out gets the longer
// explanation, and other errors pass through as they are.
Result<mail::Message> Account::waitMatching(const Context& ctx, const WaitRequest& req, mail::Filter filter,
                                            const mail::WaitProgress& progress, std::string_view what) const {
  filter.FromHas = req.from;
  filter.ToHas = req.to;
  filter.SubjectHas = req.subject;
  mail::WaitSeen seen;
  auto m = client_.WaitFor(ctx, req.after, req.timeout, filter, progress, &seen);
  if (!m && m.error().is(mail::ErrWaitTimedOut))
    return std::unexpected(explainTimeout(ctx, req, filter, seen, what, m.error()));
  return m;
}

namespace {

std::string messages(std::int64_t n) { return std::to_string(n) + (n == 1 ? " message" : " messages"); }

}  // namespace

// Builds one of two messages around the time-out error. When mail passed the filters but lacked
// the code or link, it says so and stops there. Otherwise it names the filters that were in force,
// such as "no new mail to X since the wait began (3 messages passed over)", and then looks for
// matching mail from before the wait.
Error Account::explainTimeout(const Context& ctx, const WaitRequest& req, const mail::Filter& filter,
                              const mail::WaitSeen& seen, std::string_view what, const Error& timedOut) const {
  const bool filtered = !req.from.empty() || !req.to.empty() || !req.subject.empty();
  // Mail that came and had the right sender but not the right contents.
  if (!what.empty() && seen.matched > 0)
    return Error::wrap(
        "", timedOut,
        ": " + messages(seen.matched) + (filtered ? " matched" : " arrived") + "; none held " + std::string(what));
  // From the beginning the whole mailbox was looked at, not only new mail.
  const bool all = req.after == "beginning";
  std::string text = all ? "the mailbox holds no mail" : "no new mail";
  if (!req.to.empty()) text += " to " + req.to;
  if (!req.from.empty()) text += " from " + req.from;
  if (!req.subject.empty()) text += " with \"" + req.subject + "\" in the subject";
  if (!all) text += " since the wait began";
  if (seen.arrived > 0) text += " (" + messages(seen.arrived) + " passed over)";
  // The mail waited for may have come before the wait began: a script that
  // starts waiting after it sent the sign-up form often is too late.
  if (!seen.start.empty()) {
    // Looks back over one listing of at most this many messages, so the count given below can fall
    // short in a large mailbox.
    constexpr std::int64_t kLookBack = 100;
    auto listed = client_.Messages(ctx, "", kLookBack, 0);
    // The look back only adds a hint. If the listing fails, the time-out is still reported,
    // without it.
    if (listed && *listed) {
      const auto& msgs = **listed;
      // The list runs newest first, so going on from the message where the wait began visits that
      // one and older mail, and leaves out what came during the wait. If it is not among those
      // listed, start is the end and no hint is given.
      auto start = std::find_if(msgs.begin(), msgs.end(), [&](const mail::Message& m) { return m.ID == seen.start; });
      std::int64_t before = 0;
      std::string oldest;
      for (auto it = start; it != msgs.end(); ++it) {
        if (!filter.match(*it)) continue;
        ++before;
        // Overwritten at each match, so after the loop it holds the last one met, which is the
        // oldest.
        oldest = it->ID;
      }
      if (before > 0) {
        const std::string such = !req.to.empty() ? " to it" : filtered ? " that matches" : "";
        text += "; " + messages(before) + such + " arrived before (" + (before == 1 ? "id " : "the oldest id ") +
                oldest + "): --after beginning takes " + (before == 1 ? "it" : "the oldest");
      }
    }
  }
  return Error::wrap("", timedOut, ": " + text);
}

Result<mail::Message> Account::WaitForMessage(const Context& ctx, const WaitRequest& req,
                                              const mail::WaitProgress& progress) const {
  return waitMatching(ctx, req, mail::Filter{}, progress, "");
}

Result<CodeFound> Account::WaitForCode(const Context& ctx, const WaitRequest& req,
                                       const mail::WaitProgress& progress) const {
  // CodesOnly is set only without a pattern: a pattern may find its code in the subject or text of
  // a message for which the service lists no codes, and CodesOnly would pass over such mail.
  mail::Filter filter{.CodesOnly = req.codePattern.empty()};
  std::string what = "a code";
  std::optional<std::regex> pattern;
  if (!req.codePattern.empty()) {
    auto re = compilePattern(req.codePattern, "the code pattern");
    if (!re) return std::unexpected(re.error());
    pattern = std::move(*re);
    // The filter refers to the local pattern instead of holding its own. That works because
    // waitMatching finishes before this function returns; a filter kept for longer would need a
    // copy.
    filter.Holds = [&pattern](const mail::Message& m) { return !codeOf(m, &*pattern).empty(); };
    what = "a code matching " + req.codePattern;
  }
  auto m = waitMatching(ctx, req, std::move(filter), progress, what);
  if (!m) return std::unexpected(m.error());
  std::string code = codeOf(*m, pattern ? &*pattern : nullptr);
  if (code.empty()) return fail("message " + m->ID + " carries no code");
  return CodeFound{std::move(code), std::move(*m)};
}

Result<LinkFound> Account::WaitForLink(const Context& ctx, const WaitRequest& req,
                                       const mail::WaitProgress& progress) const {
  // LinksOnly stays set with a pattern too, since linkOf looks only at the message's list of links
  // and never at its text.
  mail::Filter filter{.LinksOnly = true};
  std::string what = "a link";
  std::optional<std::regex> match;
  if (!req.linkMatch.empty()) {
    auto re = compilePattern(req.linkMatch, "the link pattern");
    if (!re) return std::unexpected(re.error());
    match = std::move(*re);
    filter.Holds = [&match](const mail::Message& m) { return linkOf(m, &*match) != nullptr; };
    what = "a link matching " + req.linkMatch;
  }
  auto m = waitMatching(ctx, req, std::move(filter), progress, what);
  if (!m) return std::unexpected(m.error());
  const mail::Link* link = linkOf(*m, match ? &*match : nullptr);
  if (link == nullptr) return fail("message " + m->ID + " carries no link");
  // link points into the message, so the URL is copied out before the message is moved into the
  // result.
  std::string url = link->URL;
  return LinkFound{std::move(url), std::move(*m)};
}

Result<std::optional<mail::SendResult>> Account::Send(const Context& ctx, const SendRequest& req) const {
  auto r = client_.Send(ctx, req.to, req.subject, req.text, req.name, req.replyTo, "", req.paymentID);
  if (r.error) {
    // The service keeps a payment whose send went nowhere for the next one;
    // without saying so, a script pays again on every retry.
    const auto* api = r.error->find<mail::APIError>();
    // The advice is given only when the request carried a payment id and the service answered 502.
    // Without an id nothing was paid for this send, so there is nothing to reuse.
    if (!req.paymentID.empty() && api != nullptr && api->Status == 502)
      return fail(Error::wrap("", *r.error,
                              "; the payment id " + req.paymentID + " stays usable: send again with --payment-id " +
                                  req.paymentID + " (to another recipient)"));
    return std::unexpected(*r.error);
  }
  if (!r.result || r.result->MessageID.empty()) return std::optional<mail::SendResult>{};
  return std::move(r.result);
}

// Pays at most once per call, since the repeat goes through Send and not through this method. The
// steps run from free to costly: the invoice is decoded and its amount compared before the wallet
// is asked to pay. Failures up to and including the payment wrap the 402 error and give its
// payment id, so the caller can finish by hand.
Result<PaidSend> Account::SendPaying(const Context& ctx, const SendRequest& req) const {
  auto first = Send(ctx, req);
  if (first) return PaidSend{std::move(*first), std::nullopt, req.paymentID};
  const auto pr = paymentRequired(first.error());
  // A request that already carries a payment id is not paid for again, even if the service answers
  // 402 once more; the caller gets that error instead.
  if (!pr || !req.paymentID.empty()) return std::unexpected(first.error());
  // A reference into first, which the lambda below also uses, so first must stay unmoved and in
  // scope until the last call of unpaid.
  const Error& asked = first.error();
  auto unpaid = [&](const std::string& why) {
    return fail(Error::wrap("", asked,
                            "; the wallet did not pay it: " + why + ". Its payment id is " + pr->PaymentID +
                                ": once the invoice is paid, run the same command with --payment-id " + pr->PaymentID));
  };
  // The answer names what the send costs; an invoice for another amount is
  // not what was asked for, whatever the limits allow.
  auto invoice = cashu::DecodeBolt11(pr->Invoice);
  if (!invoice) return unpaid("its invoice cannot be read: " + invoice.error().text());
  // Millisatoshis are rounded up to whole sats: 21000 gives 21, and so does 20001, as (20001 +
  // 999) / 1000 = 21. An invoice that names no amount becomes -1, which the message below words as
  // "any amount".
  const std::int64_t asks = invoice->AmountMsat ? static_cast<std::int64_t>((*invoice->AmountMsat + 999) / 1000) : -1;
  if (asks != pr->Amount)
    return unpaid("its invoice asks for " + (asks < 0 ? std::string("any amount") : satsText(asks)) +
                  ", the answer for " + satsText(pr->Amount));
  // PayInvoice takes walletMu_ itself. The mutex is not recursive, so this method must not hold it
  // here.
  auto paid = PayInvoice(ctx, pr->Invoice);
  if (!paid) return unpaid(paid.error().text());
  // A call that succeeds can still report a payment that has not settled; sending again waits for
  // Paid.
  if (!paid->Paid)
    return unpaid("the payment is " + (paid->State.empty() ? std::string("not settled") : paid->State) +
                  " (wallet balance follows it)");
  // The repeat differs from the first request only in its payment id. With the id set, a 502 from
  // this second Send also tells the user that the payment stays usable.
  SendRequest again = req;
  again.paymentID = pr->PaymentID;
  auto second = Send(ctx, again);
  if (!second) return std::unexpected(second.error());
  return PaidSend{std::move(*second), std::move(*paid), pr->PaymentID};
}

// ---------------------------------------------------------------- wallet

Result<mw::WalletSetup> Account::SetupWallet(const Context& ctx, bool forward) const {
  // Held until the operation returns, network calls included, so a second wallet operation on this
  // Account waits for the first. Code running under the lock must not call another Account method
  // that takes it.
  std::lock_guard g(walletMu_);
  return mw::SetupWallet(client_, places_, ctx, forward, seams_);
}

Result<mw::WalletStatus> Account::WalletBalance(const Context& ctx) const {
  std::lock_guard g(walletMu_);
  return mw::WalletBalance(client_, places_, ctx, seams_);
}

Result<wallet::PayResult> Account::PayInvoice(const Context& ctx, const std::string& bolt11) const {
  std::lock_guard g(walletMu_);
  return mw::PayInvoice(client_, places_, ctx, bolt11, seams_);
}

// Needs no lock, as it reads only the invoice text and the clock. The time is in whole seconds
// since the Unix epoch, from the seam's clock when one is set and the system clock otherwise.
Result<PaymentQuestion> Account::AskToPay(std::string_view bolt11, std::string purpose) const {
  const std::int64_t now =
      seams_.now ? seams_.now()
                 : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return InvoiceQuestion(bolt11, now, std::move(purpose));
}

Result<wallet::PayResult> Account::PayInvoice(const Context& ctx, const std::string& bolt11,
                                              std::uint64_t maxSpend) const {
  std::lock_guard g(walletMu_);
  return mw::PayInvoiceWithin(client_, places_, ctx, bolt11, maxSpend, seams_);
}

Result<wallet::Limits> Account::SetLimits(const LimitsChange& change) const {
  std::lock_guard g(walletMu_);
  auto w = mw::OpenWallet(client_, places_, seams_);
  if (!w) return std::unexpected(w.error());
  // The file is written back even when nothing changes.
  wallet::Limits limits = (*w)->state().Limits;
  if (change.perPayment) limits.PerPayment = *change.perPayment;
  if (change.perDay) limits.PerDay = *change.perDay;
  if (auto s = (*w)->SetLimits(limits); !s) return std::unexpected(s.error());
  return limits;
}

Result<PendingInvoice> Account::CreateInvoice(const Context& ctx, std::uint64_t amount) const {
  std::lock_guard g(walletMu_);
  auto w = mw::OpenWallet(client_, places_, seams_);
  if (!w) return std::unexpected(w.error());
  auto inv = (*w)->NewInvoice(ctx, amount);
  if (!inv) return std::unexpected(inv.error());
  // The asker is made while the wallet is still open, and from inv->Record before the next line
  // moves inv away.
  auto ask = (*w)->QuoteAskerFor(inv->Record);
  return PendingInvoice{std::move(*inv), std::move(ask), (*w)->Now};
}  // the file and its lock are free while the payer takes their time

// Takes no lock and does not open the wallet; what it needs travels in inv. On failure the invoice
// stays in the wallet's record, and both messages say so, so that the user does not take a late
// payment for lost.
Status Account::WaitForInvoice(const Context& ctx, const PendingInvoice& inv, const wallet::PaymentWait& wait) const {
  wallet::PaymentWait w = wait;
  // A clock set by the caller wins; otherwise the wallet's own is used, as saved by CreateInvoice.
  if (!w.unixNow) w.unixNow = inv.unixNow;
  auto paid = wallet::WaitForPayment(ctx, inv.ask, inv.invoice.Record, w);
  if (paid) return {};
  if (paid.error().is(wallet::ErrNotPaid)) {
    // The cast drops fractions of a second, so 90.5 s is reported as 90 s.
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(wait.timeout);
    return fail("invoice not paid within " + formatDuration(waited) +
                "; it stays recorded, and wallet balance collects it once paid");
  }
  return fail(Error::wrap("", paid.error(), "; the invoice stays recorded until it expires"));
}

// Call this only after WaitForInvoice has succeeded: both failures here tell the user that the
// invoice is paid. The wallet is opened afresh, because CreateInvoice let go of it before the
// wait.
Result<InvoicePaid> Account::CollectInvoice(const Context& ctx, const PendingInvoice& inv) const {
  std::lock_guard g(walletMu_);
  auto w = mw::OpenWallet(client_, places_, seams_);
  if (!w) return fail(Error::wrap("", ErrPaidNotMinted, ": " + w.error().text()));
  auto minted = (*w)->CollectInvoice(ctx, inv.invoice.Record);
  if (!minted) return fail(Error::wrap("", ErrPaidNotMinted, ": " + minted.error().text()));
  return InvoicePaid{true, *minted, (*w)->Balance(), inv.invoice.Record.Quote};
}

// Takes no lock itself: CreateInvoice and CollectInvoice each take it, and holding it across the
// wait would block other wallet operations for as long as the payer takes.
Result<InvoicePaid> Account::FundByInvoice(const Context& ctx, std::uint64_t amount, const FundOptions& f) const {
  auto inv = CreateInvoice(ctx, amount);
  if (!inv) return std::unexpected(inv.error());
  // Must come before the wait, which blocks: the payer cannot pay an invoice that has not been
  // shown yet.
  if (f.shown) f.shown(*inv);
  if (auto paid = WaitForInvoice(ctx, *inv, f.wait); !paid) return std::unexpected(paid.error());
  return CollectInvoice(ctx, *inv);
}

Result<wallet::SendResult> Account::SendToken(const Context& ctx, std::uint64_t amount, const std::string& memo,
                                              const mailbox_wallet::SendOptions& options) const {
  std::lock_guard g(walletMu_);
  return mw::SendToken(client_, places_, ctx, amount, memo, options, seams_);
}

Result<mw::TokenReceived> Account::ReceiveToken(const Context& ctx, std::string_view token,
                                                const mw::ReceiveOptions& opts) const {
  std::lock_guard g(walletMu_);
  return mw::ReceiveToken(client_, places_, ctx, token, opts, seams_);
}

Result<mw::SentReclaimed> Account::ReclaimSent(const Context& ctx) const {
  std::lock_guard g(walletMu_);
  return mw::ReclaimSent(client_, places_, ctx, seams_);
}

Result<mw::QuoteForgotten> Account::ForgetQuote(const Context& ctx, const std::string& quote) const {
  std::lock_guard g(walletMu_);
  return mw::ForgetQuote(client_, places_, ctx, quote, seams_);
}

// Copies the two totals into WalletRestored, the type whose json_fields give the names that front
// ends print.
Result<WalletRestored> Account::RestoreWallet(const Context& ctx) const {
  std::lock_guard g(walletMu_);
  auto r = mw::RestoreWallet(client_, places_, ctx, seams_);
  if (!r) return std::unexpected(r.error());
  return WalletRestored{r->balance, r->restored};
}

}  // namespace qb::ops
