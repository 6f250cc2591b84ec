// The wallet file: its exact form, opening, creating, repairing, balances,
// and the one-writer lock.
#include <sys/stat.h>

#include <fstream>

#include "fixture.h"

namespace qb::wallet::testing {
namespace {

// Binary mode keeps the text byte for byte, and trunc drops whatever an earlier case left at the
// same path.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask strips the file type bits, so a regular file and a directory both compare directly
  // with values like 0600 and 0700.
  return st.st_mode & 0777;
}

TEST_F(WalletTest, FreshWalletFileIsWrittenByteForByte) {
  create();
  EXPECT_EQ(fileText(),
            "{\n"
            " \"version\": 1,\n"
            " \"mint\": \"http://sandbox.test/mint\",\n"
            " \"counters\": {},\n"
            " \"proofs\": {},\n"
            " \"claimed\": {},\n"
            " \"spends\": null,\n"
            " \"limits\": {\n"
            "  \"per_payment_sats\": 100,\n"
            "  \"per_day_sats\": 1000\n"
            " }\n"
            "}");
  // Stored proofs carry their secrets in plain JSON, so group and others must have no access at
  // all.
  EXPECT_EQ(modeOf(path), 0600u);
}

struct RoundTrip {
  const char* name;
  std::string stored;
  std::string written;  // after Open and Save
};

TEST_F(WalletTest, FilesAreRepairedAndWrittenBackInTheirOwnForm) {
  const std::vector<RoundTrip> cases = {
      {"only a mint: maps filled, no spends, default limits", R"({"mint":"https://m.test"})",
       "{\n \"version\": 0,\n \"mint\": \"https://m.test\",\n \"counters\": {},\n \"proofs\": {},\n"
       " \"claimed\": {},\n \"spends\": null,\n \"limits\": {\n  \"per_payment_sats\": 100,\n"
       "  \"per_day_sats\": 1000\n }\n}"},
      {"one limit zero stays zero; version kept; null maps read as empty",
       R"({"version":7,"mint":"m","counters":null,"proofs":null,"limits":{"per_payment_sats":0,"per_day_sats":500}})",
       "{\n \"version\": 7,\n \"mint\": \"m\",\n \"counters\": {},\n \"proofs\": {},\n \"claimed\": {},\n"
       " \"spends\": null,\n \"limits\": {\n  \"per_payment_sats\": 0,\n  \"per_day_sats\": 500\n }\n}"},
      {"sorted keys, null and empty buckets kept apart, escapes, any letter case, unknown keys dropped",
       R"({"LIMITS":{"per_day_sats":5,"per_payment_sats":1},"extra":true,"mint":"https://m.test/a<b>&c",)"
       R"("counters":{"01bb":3,"01aa":12},"proofs":{"https://m.test#pending:q1":[{"amount":2,"id":"01aa",)"
       R"("secret":"s2","C":"02c2"}],"https://m.test":null,"https://a.test":[]},"claimed":{"z|1":5,"a|2":6},)"
       R"("spends":[{"at":10,"sats":3}]})",
       "{\n"
       " \"version\": 0,\n"
       " \"mint\": \"https://m.test/a\\u003cb\\u003e\\u0026c\",\n"
       " \"counters\": {\n  \"01aa\": 12,\n  \"01bb\": 3\n },\n"
       " \"proofs\": {\n"
       "  \"https://a.test\": [],\n"
       "  \"https://m.test\": null,\n"
       "  \"https://m.test#pending:q1\": [\n"
       "   {\n    \"amount\": 2,\n    \"id\": \"01aa\",\n    \"secret\": \"s2\",\n    \"C\": \"02c2\"\n   }\n"
       "  ]\n"
       " },\n"
       " \"claimed\": {\n  \"a|2\": 6,\n  \"z|1\": 5\n },\n"
       " \"spends\": [\n  {\n   \"at\": 10,\n   \"sats\": 3\n  }\n ],\n"
       " \"limits\": {\n  \"per_payment_sats\": 1,\n  \"per_day_sats\": 5\n }\n"
       "}"},
  };
  // Every case reuses one path. The wallet opened in the body dies at the end of each pass, which
  // frees its lock for the next Open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.stored);
    auto opened = Wallet::Open(path, secretKey(kAccountKey), options());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    // The explicit save makes the file hold the wallet's own form; without it the comparison could
    // meet the stored text again.
    ASSERT_TRUE(WalletTestPeer::save(*(*opened)).has_value());
    // A missing version comes out as 0, not as the 1 a new wallet gets, and limits given as 5 and
    // 1 in reverse order are written as 1 and 5 in the fixed member order.
    EXPECT_EQ(fileText(), c.written);
  }
}

TEST_F(WalletTest, AmbiguousOrUnfitFilesAreRefusedAndStayUntouched) {
  // A member given twice, in any letter case, has two readings.
  writeFile(path, R"({"mint":"https://a.test","proofs":{},"MINT":"https://b.test"})");
  auto opened = Wallet::Open(path, secretKey(kAccountKey), options());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "wallet file: json: member \"MINT\" appears more than once in one object");
  // The refusal must come before any write, or one of the two readings would be lost for good.
  EXPECT_EQ(fileText(), R"({"mint":"https://a.test","proofs":{},"MINT":"https://b.test"})");
  // A FIFO is refused at once instead of waiting for a writer.
  std::filesystem::remove(path);
  // mkfifo fails when the path exists, hence the removal just before. Nothing ever opens this FIFO
  // for writing, so a plain blocking open would hang the test.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Options os = options();
  os.fs = nullptr;  // the operating system itself
  opened = Wallet::Open(path, secretKey(kAccountKey), os);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "read " + path + ": not a regular file");
}

TEST_F(WalletTest, MissingFileIsErrNoWalletAndCreatesNothing) {
  // The parent directory is missing too, so the emptiness check below covers a stray directory or
  // lock file as well as the wallet file.
  auto opened = Wallet::Open(dir / "sub/wallet.json", secretKey(kAccountKey), options());
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().is(ErrNoWallet));
  EXPECT_EQ(opened.error().text(),
            "wallet not set up (run wallet setup); it is optional \u2014 any Lightning wallet can pay quillbox "
            "invoices");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(WalletTest, BadFilesFailAsWalletFileErrorsAndStayUntouched) {
  // The three inputs fail at different depths: JSON cut off in the middle, a string where a number
  // belongs, and a negative amount inside a proof, whose amounts are unsigned.
  for (std::string bad : {std::string("{\"mint\": "), std::string(R"({"version":"seven"})"),
                          std::string(R"({"proofs":{"m":[{"amount":-1}]}})")}) {
    SCOPED_TRACE(bad);
    writeFile(path, bad);
    auto opened = Wallet::Open(path, secretKey(kAccountKey), options());
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().text().starts_with("wallet file: ")) << opened.error().text();
    // A damaged file must not look like a missing one, or a caller could offer setup over a wallet
    // that still holds money.
    EXPECT_FALSE(opened.error().is(ErrNoWallet));
    EXPECT_EQ(fileText(), bad);
  }
}

TEST_F(WalletTest, CreateMakesOwnerOnlyDirectoriesAndKeepsAnExistingFile) {
  // The path is changed before create() runs, and neither a nor a/b exists yet, so both have to be
  // made along the way.
  path = dir / "a/b/wallet.json";
  create("https://first.test");
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
  // The counter marks the first wallet: if the second create() started a new state, the 9 would be
  // gone.
  WalletTestPeer::state(*w).Counters["01ab"] = 9;
  ASSERT_TRUE(WalletTestPeer::save(*w).has_value());
  // The lock has to be released first, because a Create on a file still held by another wallet
  // object returns no wallet.
  w.reset();

  create("https://second.test");
  EXPECT_EQ(w->state().Mint, "https://first.test");
  EXPECT_EQ(WalletTestPeer::state(*w).Counters["01ab"], 9u);
}

TEST_F(WalletTest, CreateReturnsTheWalletWhenItsFirstSaveFails) {
  // Writes are counted from one, so this fails the very first save.
  fs.failAt = 1;
  auto c = Wallet::Create(path, secretKey(kAccountKey), kMintURL, options());
  ASSERT_FALSE(c.err.has_value());
  EXPECT_NE(c.err.error().text().find("injected"), std::string::npos);
  // Error and wallet come back together here, unlike a refusal by the lock, where the wallet is
  // null. Callers must check both members.
  ASSERT_NE(c.wallet, nullptr);
  EXPECT_EQ(c.wallet->state().Mint, kMintURL);
  EXPECT_EQ(c.wallet->state().Limits, DefaultLimits);
}

// A change the file could not take is not made in memory either: after a
// write that fails (and every one after it), the state in memory is the
// state before, member for member, and so is the file. Each operation fails
// at its first write, before any request that write announces leaves.
TEST_F(WalletTest, AFailedWriteLeavesStateAndFileAsTheyWere) {
  struct Case {
    const char* name;
    std::uint64_t funded;
    std::function<bool()> run;  // true when the operation succeeded
  };
  // With amounts split in powers of two, 85 is 64+16+4+1. Neither 22 (the invoice of 20 plus a
  // reserve of 2) nor 3 can be picked from that, so those cases need a swap, while 20 is 16+4 and
  // fits as it is. The lambdas read w only when run, so they use the wallet set up for their case.
  const Case cases[] = {
      {"pay through a swap", 85, [this] { return w->Pay(ctx, invoice(20, 2)).has_value(); }},
      {"pay with exact proofs", 20, [this] { return w->Pay(ctx, invoice(20)).has_value(); }},
      {"send through a swap", 85, [this] { return w->Send(ctx, 3, "").has_value(); }},
      {"collect a paid quote", 0,
       [this] {
         // The quote is made inside the lambda so that it belongs to the mint this case starts
         // with.
         std::string q = backend().paidQuote(8);
         return WalletTestPeer::mintPaidQuote(*w, ctx, backend().baseURL(), q, 8, false).has_value();
       }},
      {"show an invoice", 0, [this] { return w->NewInvoice(ctx, 10).has_value(); }},
      {"restore", 5, [this] { return w->Restore(ctx, backend().baseURL()).has_value(); }},
      {"set limits", 0,
       [this] {
         // Both numbers differ from the defaults of 100 and 1000, so a change left behind in
         // memory would show.
         return w->SetLimits({7, 70}).has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startOverWithNewMint();
    if (c.funded > 0) fund(c.funded);
    // Both snapshots are taken after funding and before the fault is armed. Encoding the whole
    // state compares all its written members at once.
    const std::string before = json::encode(w->state()), file = fileText();
    // With 5 writes done so far, the sixth fails. failFromThen makes the later ones fail too, so a
    // second attempt to save cannot hide a wrong state.
    fs.failAt = fs.writes + 1;
    fs.failFromThen = true;
    EXPECT_FALSE(c.run());
    // The fault is disarmed before the checks, since the next case needs working writes to start
    // over and fund.
    fs.failAt = 0;
    fs.failFromThen = false;
    EXPECT_EQ(json::encode(w->state()), before);
    EXPECT_EQ(fileText(), file);
  }
}

// Two processes on one file would each save over the other's proofs and
// reuse each other's counters; the lock lets only one in at a time.
TEST_F(WalletTest, OneWalletObjectPerFileAtATime) {
  create();
  auto second = Wallet::Open(path, secretKey(kAccountKey), options());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().text().find("another quillbox process"), std::string::npos) << second.error().text();
  // Create obeys the same lock as Open, and hands out no wallet object that could later save over
  // the holder's file.
  auto third = Wallet::Create(path, secretKey(kAccountKey), kMintURL, options());
  EXPECT_EQ(third.wallet, nullptr);
  EXPECT_FALSE(third.err.has_value());

  // Destroying the holder is enough to let the next Open in.
  w.reset();
  auto again = Wallet::Open(path, secretKey(kAccountKey), options());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
}

// The balance is what send and pay can spend: the main buckets of the
// wallet's own mint, however its URL is spelt, and nothing else.
TEST_F(WalletTest, BalanceCountsTheOwnMintsMainBucketsOnly) {
  create("https://b.test");
  // Secrets are derived from the amounts, so distinct amounts give distinct proofs. The other
  // fields are mere filler, as a balance only adds up amounts.
  auto proofs = [](std::initializer_list<std::uint64_t> amounts) {
    std::vector<Proof> ps;
    for (auto a : amounts) ps.push_back(Proof{a, "01aa", "s" + std::to_string(a), "02"});
    return Bucket(ps);
  };
  WalletTestPeer::state(*w).Proofs["https://a.test"] = proofs({1, 2});  // another mint
  // Each bucket has its own powers of two, so a wrong total names the culprit: 12 is right, 28
  // would include the 16, and 76 the 64.
  WalletTestPeer::state(*w).Proofs["https://b.test"] = proofs({8});
  // Letter case in scheme and host, the default port and a trailing slash do not make another
  // mint, so this bucket counts.
  WalletTestPeer::state(*w).Proofs["HTTPS://B.test:443/"] = proofs({4});
  WalletTestPeer::state(*w).Proofs["https://b.test#pending:q1"] = proofs({64});
  WalletTestPeer::state(*w).Proofs["https://b.test#pending"] = proofs({16});  // no colon: but not this mint's URL
  WalletTestPeer::state(*w).Proofs["https://c.test"] = std::nullopt;
  EXPECT_EQ(w->Balance(), 8u + 4);
  // balanceAt looks under the key exactly as given, so the 4 under the other spelling is left out;
  // Balance() is what joins the spellings.
  EXPECT_EQ(WalletTestPeer::balanceAt(*w, "https://b.test"), 8u);
  EXPECT_EQ(WalletTestPeer::balanceAt(*w, "https://a.test"), 3u);
  // A null bucket and a key that is absent both read as zero.
  EXPECT_EQ(WalletTestPeer::balanceAt(*w, "https://c.test"), 0u);
  EXPECT_EQ(WalletTestPeer::balanceAt(*w, "https://none.test"), 0u);
}

TEST(SplitPending, SplitsAtTheFirstMark) {
  struct Case {
    std::string key, url, quote;
    // The flag is needed because an empty quote alone is ambiguous: "#pending:" with nothing after
    // it is pending, while "#pending" without the colon is part of the URL.
    bool pending;
  };
  const std::vector<Case> cases = {
      {"https://m.test#pending:q1", "https://m.test", "q1", true},
      {"https://m.test#pending:a#pending:b", "https://m.test", "a#pending:b", true},
      {"https://m.test#pending:", "https://m.test", "", true},
      {"https://m.test#pending", "https://m.test#pending", "", false},
      {"https://m.test", "https://m.test", "", false},
  };
  for (const auto& c : cases) {
    // The cut is at the first "#pending:", so a later one stays inside the quote. With no mark,
    // the whole key comes back as the URL.
    auto [url, quote, pending] = splitPending(c.key);
    EXPECT_EQ(url, c.url) << c.key;
    EXPECT_EQ(quote, c.quote) << c.key;
    EXPECT_EQ(pending, c.pending) << c.key;
  }
}

}  // namespace
}  // namespace qb::wallet::testing
