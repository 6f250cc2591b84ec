// The mint client reading any answer a mint might give: keysets, keys, mint,
// swap, melt quotes, melt, checkstate and restore answers, every status with
// its error body, and answers cut at the size cap.
//
// Input: one byte picks the endpoint, one the status; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "cashu/mint.h"
#include "fuzz/fuzz_support.h"

using namespace qb;

namespace {

cashu::BlindedMessage output(std::uint64_t amount, const char* b) {
  cashu::BlindedMessage m;
  m.Amount = amount;
  m.ID = "009a1f293253e41e";
  m.B = b;
  return m;
}

cashu::Proof proof() {
  cashu::Proof p;
  p.Amount = 8;
  p.ID = "009a1f293253e41e";
  p.Secret = "407915bc212be61a77e3e6d2aeb4c727980bda51cd06a6afc29e2861768a7837";
  p.C = "02bc9097997d81afb2cc7346b5e4345a9346bd2a506eb7958598a72f0cf85163ea";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto transport = std::make_shared<fuzz::AnswerTransport>();
  static cashu::Mint mint = [] {
    auto m = cashu::Mint::NewMint("https://mint.test/");
    m.HTTP.transport = transport;
    return m;
  }();
  fuzz::Input in(data, size);
  const std::uint8_t op = in.byte();
  transport->answerFrom(in);
  const Context ctx = Context::background();
  static const std::vector<cashu::BlindedMessage> outs = {
      output(1, "02634a2c2b34bec9e8a4aba4361f6bf202d7fa2365379b0840afe249a7a9d71239"),
      output(2, "03fbd2b9b5b3b0b8a0b7b2cbd0f1cb6d4d1b1a7ad2b8f2b5d6c7e9f0a1b2c3d4e5")};
  static const std::vector<cashu::Proof> inputs = {proof()};
  switch (op % 9) {
    case 0: (void)mint.Keysets(ctx); break;
    case 1: (void)mint.Keys(ctx, "009a1f293253e41e"); break;
    case 2: (void)mint.MintTokens(ctx, "q1", outs, (op & 0x80) ? "sig" : ""); break;
    case 3: (void)mint.Swap(ctx, inputs, outs); break;
    case 4: (void)mint.NewMeltQuote(ctx, "lnbc1"); break;
    case 5: (void)mint.MeltQuoteState(ctx, "q1"); break;
    case 6: (void)mint.Melt(ctx, "q1", inputs, outs); break;
    case 7: (void)mint.CheckState(ctx, {"02aa", "03bb"}); break;
    case 8: (void)mint.Restore(ctx, outs); break;  // the wallet pairs outputs and signatures itself
  }
  return 0;
}
