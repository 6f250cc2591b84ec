// The wallet file reader on any content: opening must give a wallet or an
// error, never more; an opened wallet answers its balance and limit queries,
// and its state written back reads back the same.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "tests/wallet/test_peer.h"
#include "wallet/wallet.h"

using namespace qb;

namespace {

// One file held in memory; nothing reaches the disk.
class MemoryFiles final : public FileSystem {
 public:
  std::string content;
  bool saved = false;
  Result<std::string> readFile(const std::string&) override { return content; }
  bool exists(const std::string&) override { return true; }
  Status mkdirAll(const std::string&, unsigned) override { return {}; }
  Status createExclusive(const std::string&, std::string_view, unsigned) override { return fail("read only"); }
  Status replaceFile(const std::string&, std::string_view) override {
    saved = true;
    return fail("read only");
  }
  Result<std::unique_ptr<FileLock>> lockFile(const std::string&, std::chrono::milliseconds) override {
    return std::make_unique<FileLock>();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFiles files;
  static const std::array<std::uint8_t, 32> key = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  files.content.assign(reinterpret_cast<const char*>(data), size);
  files.saved = false;
  wallet::Options opts;
  opts.fs = &files;
  opts.now = [] { return std::int64_t{1700000000}; };
  auto w = wallet::Wallet::Open("/wallet.json", *nostr::SecretKey::fromBytes(key.data(), key.size()), opts);
  if (files.saved) fuzz::broken("opening wrote the file");
  if (!w) return 0;
  // The balance is the exact sum of the wallet's own mint's main buckets,
  // each proof once: an opened file never needs a saturated sum.
  {
    const auto& st = (*w)->state();
    unsigned __int128 exact = 0;
    std::set<std::string> seen;
    for (const auto& [k, bucket] : st.Proofs) {
      if (!bucket || !wallet::isMainBucket(k) || !cashu::MintUrl(k).sameMint(st.Mint)) continue;
      for (const auto& p : *bucket)
        if (seen.insert(p.Secret).second) exact += p.Amount;
    }
    if (exact != (*w)->Balance()) fuzz::broken("balance is not the exact sum of the buckets");
  }
  using Peer = wallet::testing::WalletTestPeer;
  (void)Peer::balanceAt(**w, (*w)->state().Mint);
  (void)Peer::spentToday(**w);
  (void)Peer::checkLimits(**w, 1);

  std::string once = json::encode((*w)->state());
  wallet::State back;
  if (auto s = json::decode(once, back, {.uniqueMembers = true}); !s)
    fuzz::broken("written state does not read back", s.error().text());
  if (json::encode(back) != once) fuzz::broken("state round trip changed it", once);
  return 0;
}
