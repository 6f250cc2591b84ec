// One wallet in a temporary directory, talking to the sandbox's mint built
// into the test, on a clock the test turns; and the conservation-of-value
// check, which needs only a wallet file, a mint transport and the mint's
// books, so it runs against any mint.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "cashu/mint.h"
#include "nostr/keys.h"
#include "sandbox_backend.h"
#include "support/temp_dir.h"
#include "test_peer.h"
#include "wallet/wallet.h"

namespace qb::wallet::testing {

using cashu::BlindedMessage;
using cashu::BlindSignature;
using cashu::Proof;

// Where the in-process sandbox's mint answers.
inline constexpr std::string_view kMintURL = "http://sandbox.test/mint";

// A mint without fees of any kind and with one keyset, the active one: what
// a test sets up beyond that (fees, keysets, outcomes), it says.
inline ::sandbox::MintConfig plainMint(std::uint64_t inputFeePpk = 0) {
  ::sandbox::MintConfig cfg;
  cfg.input_fee_ppk = inputFeePpk;
  cfg.fee_reserve = 0;
  cfg.fee_charged = 0;
  cfg.old_keyset = false;
  // Keys up to 2^31, far above any amount a test moves: a new mint per case
  // stays cheap to make.
  cfg.max_order = 31;
  return cfg;
}

inline constexpr std::array<std::uint8_t, 32> kAccountKey = {
    0x7f, 0x3a, 0x1c, 0x2e, 0x9b, 0x8d, 0x4f, 0x60, 0xa5, 0xe1, 0xc3, 0xb7, 0xd9, 0xf2, 0xe4, 0xa6,
    0xc8, 0xb0, 0xd2, 0xf4, 0xe6, 0xa8, 0xc0, 0xb2, 0xd4, 0xf6, 0xe8, 0xa0, 0xc2, 0xb4, 0xd6, 0xe8};

// The typed key the wallet takes, from the raw bytes a fixture draws.
inline nostr::SecretKey secretKey(const std::array<std::uint8_t, 32>& raw) {
  return *nostr::SecretKey::fromBytes(raw.data(), raw.size());
}

inline std::string accountKeyHex() { return hexEncode(kAccountKey.data(), kAccountKey.size()); }

// No sat lost: (main-bucket sats the mint reports UNSPENT) + (pending-bucket
// sats and inputs held by requests in flight) + (sats paid out) + (sats the mint kept) = start + received; and no
// main-bucket proof is spent at the mint. Works from the file, since that is
// what survives a process.
inline ::testing::AssertionResult valueConserved(const std::string& walletFileText, const std::string& mintURL,
                                                 std::shared_ptr<HttpTransport> transport, const Books& books,
                                                 std::uint64_t start = 0) {
  State s;
  if (auto d = json::decode(walletFileText, s); !d)
    return ::testing::AssertionFailure() << "wallet file does not decode: " << d.error().text();
  std::vector<std::string> ys;
  std::vector<std::uint64_t> amounts;
  std::uint64_t pending = 0;
  for (const auto& r : s.InFlight)
    if (!r.Returned)
      for (const auto& p : r.Inputs) pending += p.Amount;
  for (const auto& [key, bucket] : s.Proofs) {
    if (!bucket || key.find(kInvalidMark) != std::string::npos) continue;  // not the mint's value
    auto [url, quote, isPending] = splitPending(key);
    if (isPending) {
      for (const auto& p : *bucket) pending += p.Amount;
      continue;
    }
    if (url != mintURL) return ::testing::AssertionFailure() << "unexpected main bucket " << key;
    for (const auto& p : *bucket) {
      auto y = cashu::Y(p.Secret);
      if (!y) return ::testing::AssertionFailure() << "proof without a Y: " << p.Secret;
      ys.push_back(*y);
      amounts.push_back(p.Amount);
    }
  }
  cashu::Mint m = cashu::Mint::NewMint(mintURL);
  m.HTTP.transport = std::move(transport);
  auto states = m.CheckState(Context::background(), ys);
  if (!states) return ::testing::AssertionFailure() << "state query: " << states.error().text();
  std::uint64_t unspent = 0;
  std::size_t spentHeld = 0;
  for (std::size_t i = 0; i < ys.size(); ++i) {
    auto it = states->find(ys[i]);
    if (it != states->end() && it->second == ProofState::Unspent) unspent += amounts[i];
    else ++spentHeld;
  }
  std::uint64_t left = unspent + pending + books.paidOut + books.kept;
  std::uint64_t right = start + books.received;
  if (left != right || spentHeld != 0)
    return ::testing::AssertionFailure() << "unspent " << unspent << " + pending " << pending << " + paid out "
                                         << books.paidOut << " + kept " << books.kept << " = " << left << ", but start "
                                         << start << " + received " << books.received << " = " << right
                                         << "; main-bucket proofs not unspent at the mint: " << spentHeld;
  return ::testing::AssertionSuccess();
}

// The real file system, with the Nth durable replace failing (or, through
// afterWrite, anything else happening right after a write).
class FaultyFileSystem : public FileSystem {
 public:
  int writes = 0;
  int failAt = 0;             // 1-based; 0 = never
  bool failFromThen = false;  // every write from failAt on fails
  std::function<void(int)> afterWrite;

  Result<std::string> readFile(const std::string& p) override { return os().readFile(p); }
  bool exists(const std::string& p) override { return os().exists(p); }
  Status mkdirAll(const std::string& d, unsigned mode) override { return os().mkdirAll(d, mode); }
  Status createExclusive(const std::string& p, std::string_view data, unsigned mode) override {
    return os().createExclusive(p, data, mode);
  }
  Status replaceFile(const std::string& p, std::string_view data) override {
    ++writes;
    if (failAt != 0 && (writes == failAt || (failFromThen && writes > failAt)))
      return fail("write " + p + ": no space left on device (injected)");
    auto s = os().replaceFile(p, data);
    if (afterWrite) afterWrite(writes);
    return s;
  }
  Result<std::unique_ptr<FileLock>> lockFile(const std::string& p, std::chrono::milliseconds wait) override {
    return os().lockFile(p, wait);
  }

 private:
  static FileSystem& os() { return osFileSystem(); }
};

inline std::vector<std::uint64_t> amountsOf(const std::vector<Proof>& ps) {
  std::vector<std::uint64_t> a;
  for (const auto& p : ps) a.push_back(p.Amount);
  std::sort(a.begin(), a.end());
  return a;
}
inline std::vector<std::uint64_t> amountsOf(const Bucket& b) {
  return b ? amountsOf(*b) : std::vector<std::uint64_t>{};
}
// The amounts of a list of proofs, outputs or signatures as sent, in order.
inline std::vector<std::uint64_t> amountsOf(const nlohmann::json& list) {
  std::vector<std::uint64_t> a;
  if (list.is_array())
    for (const auto& e : list) a.push_back(e.value("amount", std::uint64_t{0}));
  return a;
}
inline std::vector<std::uint64_t> amountsOf(const std::vector<BlindedMessage>& ms) {
  std::vector<std::uint64_t> a;
  for (const auto& m : ms) a.push_back(m.Amount);
  return a;  // in request order
}

class WalletTest : public ::testing::Test {
 protected:
  qb::testing::TempDir dir{"qb-wallet"};
  std::string path = dir / "wallet.json";
  // The sandbox's mint, in this process; startOverWithNewMint() replaces it.
  std::shared_ptr<qb::test::InProcessSandbox> box = std::make_shared<qb::test::InProcessSandbox>(plainMint());
  std::unique_ptr<SandboxBackend> mint = std::make_unique<SandboxBackend>(box);
  FaultyFileSystem fs;
  // The mint the wallet talks to; the in-process one unless a test says otherwise.
  virtual MintBackend& backend() { return *mint; }
  // The sandbox dates its invoices by the real clock, and the wallet refuses
  // an invoice that has expired by its own: the test's clock starts at the
  // real time.
  std::int64_t clock = static_cast<std::int64_t>(::time(nullptr));
  Context ctx = Context::background();
  std::unique_ptr<Wallet> w;
  // A mint shared by many wallets needs a new key per wallet, or their
  // deterministic outputs collide.
  std::array<std::uint8_t, 32> accountKey = kAccountKey;
  std::chrono::milliseconds mintTimeout{0};  // 0: the wallet's own

  Options options() {
    Options o;
    o.fs = &fs;
    o.transport = backend().httpTransport();
    o.now = [this] { return clock; };
    o.lockWait = std::chrono::milliseconds(100);
    o.mintTimeout = mintTimeout;
    return o;
  }

  // A new wallet file at the mint; fails the test if it cannot be made.
  void create(std::string mintURL = "") {
    if (mintURL.empty()) mintURL = backend().baseURL();
    auto c = Wallet::Create(path, secretKey(accountKey), mintURL, options());
    ASSERT_TRUE(c.err.has_value()) << c.err.error().text();
    ASSERT_NE(c.wallet, nullptr);
    w = std::move(c.wallet);
  }

  // A new in-process mint and a new, empty wallet file at it.
  void startOverWithNewMint(::sandbox::MintConfig cfg = plainMint()) {
    w.reset();
    box = std::make_shared<qb::test::InProcessSandbox>(std::move(cfg));
    mint = std::make_unique<SandboxBackend>(box);
    std::filesystem::remove(path);
    create();
  }

  // An invoice of the mint's; outcome is what paying it through a melt does.
  std::string invoice(std::uint64_t amount, std::uint64_t feeReserve = 0, std::uint64_t lnFee = 0,
                      const std::string& outcome = "PAID") {
    return backend().newInvoice(amount, feeReserve, lnFee, outcome);
  }

  // The id of the mint's one melt quote.
  std::string onlyMeltQuote() {
    auto quotes = mint->meltQuotes();
    EXPECT_EQ(quotes.size(), 1u) << quotes.dump();
    return quotes.empty() ? "" : quotes[0]["quote"].get<std::string>();
  }

  struct MintReply {
    long status = 0;  // 0: no answer
    nlohmann::json body;
  };
  // A request to the mint's API as any client would make it; path follows
  // the mint's URL ("/v1/swap").
  MintReply mintCall(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    HttpRequest req;
    req.method = method;
    req.url = backend().baseURL() + path;
    if (!body.is_null()) {
      req.body = body.dump();
      req.headers.emplace_back("Content-Type", "application/json");
    }
    auto r = backend().httpTransport()->roundTrip(Context::background(), req);
    EXPECT_TRUE(r.has_value()) << method << " " << path << ": " << (r ? "" : r.error().text());
    if (!r) return {};
    return {r->status, nlohmann::json::parse(r->body, nullptr, false)};
  }
  // The mint's blind signatures on these outputs ([{"amount", "id", "B_"}]),
  // minted on a paid quote of their sum.
  nlohmann::json signAtMint(const nlohmann::json& outputs) {
    std::uint64_t sum = 0;
    for (const auto& o : outputs) sum += o["amount"].get<std::uint64_t>();
    auto r = mintCall("POST", "/v1/mint/bolt11", {{"quote", backend().paidQuote(sum)}, {"outputs", outputs}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.status == 200 ? r.body["signatures"] : nlohmann::json::array();
  }

  // The id of the mint's active keyset, from its list.
  std::string activeKeysetID() {
    auto s = box->mintSettings();
    EXPECT_TRUE(s.has_value());
    if (s)
      for (const auto& k : (*s)["keysets"])
        if (k["active"].get<bool>() && k["unit"] == "sat") return k["id"].get<std::string>();
    ADD_FAILURE() << "the mint has no active keyset";
    return "";
  }

  // Receives amount through a paid quote: proofs of Split(amount).
  void fund(std::uint64_t amount) {
    std::string q = backend().paidQuote(amount);
    auto r = WalletTestPeer::mintPaidQuote(*w, ctx, backend().baseURL(), q, amount, false);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(*r, amount);
  }

  std::string fileText() {
    auto t = osFileSystem().readFile(path);
    EXPECT_TRUE(t.has_value());
    return t ? *t : "";
  }

  const Bucket& mainBucket() { return WalletTestPeer::state(*w).Proofs[backend().baseURL()]; }

  ::testing::AssertionResult conserved() {
    return valueConserved(fileText(), backend().baseURL(), backend().httpTransport(), backend().ledger());
  }

  // What a user does after a failure: settle pending payments, then restore.
  void settleAndRestore() {
    backend().clearInjected();
    backend().settleInFlight("PAID");
    ASSERT_TRUE(w->Settle(ctx).has_value());
    auto r = w->Restore(ctx, backend().baseURL());
    ASSERT_TRUE(r.has_value()) << r.error().text();
  }
};

}  // namespace qb::wallet::testing
