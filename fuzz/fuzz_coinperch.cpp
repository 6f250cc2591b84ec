// The Lightning-address service's client reading any answer: the envelope
// ("error", "message", "data") around the user record and the quote pages,
// at every status.
//
// Input: one byte picks the request, one the status; the rest is the body,
// given to every page of a listing.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "cashu/coinperch.h"
#include "fuzz/fuzz_support.h"

using namespace qb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto transport = std::make_shared<fuzz::AnswerTransport>();
  static cashu::Coinperch service = [] {
    auto c = cashu::Coinperch::NewCoinperch(
        "https://ln.test/",
        *nostr::SecretKey::parse("7f3a1c2e9b8d4f60a5e1c3b7d9f2e4a6c8b0d2f4e6a8c0b2d4f6e8a0c2b4d6e8"));
    c.HTTP.transport = transport;
    return c;
  }();
  fuzz::Input in(data, size);
  const std::uint8_t op = in.byte();
  transport->answerFrom(in);
  const Context ctx = Context::background();
  switch (op % 4) {
    case 0: (void)service.User(ctx); break;
    case 1: (void)service.SetMint(ctx, "https://mint.test"); break;
    case 2: (void)service.SetLock(ctx); break;
    case 3: {
      // The same page every time: the listing must notice and stop.
      (void)service.Quotes(ctx, (op & 0x80) ? 1700000000 : 0);
      if (transport->requests > 2) fuzz::broken("listing went on past a repeated page");
      break;
    }
  }
  return 0;
}
