// The mail client reading any answer the service might give: every record
// (listing, message, mailbox, aliases, outbox, storage, invoice, send result,
// discovery), every status (error bodies included), cut-off answers, and the
// sealed fields of messages opened on the way.
//
// Input: one byte picks the operation, one the status (and whether the
// answer was cut at the size cap); the rest is the answer body.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "mail/client.h"

using namespace qb;

namespace {

// The account key every seed was sealed to.
constexpr std::string_view kAccountHex = "7f3a1c2e9b8d4f60a5e1c3b7d9f2e4a6c8b0d2f4e6a8c0b2d4f6e8a0c2b4d6e8";

struct Fixture {
  std::shared_ptr<fuzz::AnswerTransport> transport = std::make_shared<fuzz::AnswerTransport>();
  mail::Client client = make(transport);
  static mail::Client make(const std::shared_ptr<fuzz::AnswerTransport>& t) {
    auto c = mail::Client::New("https://mail.test", kAccountHex);
    if (!c) fuzz::broken("client", c.error().text());
    c->HTTP.transport = t;
    return std::move(*c);
  }
};

// Errors are values; an error text must still be a single usable string.
template <class R>
void check(const R& r) {
  if (!r) (void)r.error().text().size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  fuzz::Input in(data, size);
  const std::uint8_t op = in.byte();
  f.transport->answerFrom(in);
  const Context ctx = Context::background();
  const mail::Client& c = f.client;
  switch (op % 14) {
    case 0: check(c.Messages(ctx, "", 0, 0)); break;
    case 1: check(c.Message(ctx, "m1", (op & 0x80) != 0)); break;
    case 2: check(c.Mailbox(ctx)); break;
    case 3: check(c.Aliases(ctx)); break;
    case 4: check(c.Outbox(ctx)); break;
    case 5: check(c.Storage(ctx)); break;
    case 6: check(c.InvoiceStatus(ctx, "inv1")); break;
    case 7: {
      auto out = c.Send(ctx, std::vector<std::string>{"a@b.test"}, "s", "t", "", "", "", "");
      if (out.error) (void)out.error->text();
      break;
    }
    case 8: check(c.BuyStorage(ctx, 30, 0, "")); break;
    case 9: check(c.CreateAlias(ctx, 24, "", "")); break;
    case 10: check(c.SetLightning(ctx, "me@ln.test")); break;
    case 11: check(c.Discovery(ctx)); break;
    case 12: check(c.Cursor(ctx)); break;
    case 13: {
      auto s = c.DeleteMessage(ctx, "m1");
      if (!s && f.transport->status < 300 && !f.transport->truncated)
        fuzz::broken("delete failed on a success status", s.error().text());
      break;
    }
  }
  return 0;
}
