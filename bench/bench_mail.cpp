// Opening a listing of sealed messages. Every message of the service's
// listing is sealed with its own ephemeral key (header and body share it), so
// a listing costs one key agreement per message plus two small AEAD opens and
// the JSON work; the opener's cache keeps it to one agreement, not two.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "mail/client.h"
#include "mail/seal.h"
#include "nostr/keys.h"
#include "nostr/nip44.h"

namespace {

using namespace qb;

constexpr std::string_view kAccountHex = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";

std::string sealWith(const Hash32& key, const std::string& pub, std::string_view plain) {
  Bytes out(24 + plain.size() + 16);
  randombytes_buf(out.data(), 24);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 24, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                             plain.size(), reinterpret_cast<const unsigned char*>(seal::kLabel.data()),
                                             seal::kLabel.size(), nullptr, out.data(), key.data());
  return "v1:" + pub + ":" + base64Encode(out.data(), out.size());
}

std::string listing(int count) {
  std::string recipient = nostr::SecretKey::parse(kAccountHex)->publicKeyHex();
  std::string out = R"({"messages":[)";
  for (int i = 0; i < count; ++i) {
    auto eph = nostr::SecretKey::generate();
    auto key = nostr::conversationKey(eph, recipient);
    std::string id = "msg" + std::to_string(i);
    std::string headerPlain =
        R"({"to":"me@quillbox.app","mail_from":"bounce@shop.example","from":"Shop <news@shop.example>","subject":"Your code )" +
        std::to_string(100000 + i) +
        R"(","date":"Mon, 2 Mar 2026 10:00:00 +0000","auth":{"spf":"pass","dkim":["pass"],"aligned":true},"codes":[")" +
        std::to_string(100000 + i) + R"("],"warnings":[]})";
    std::string bodyPlain =
        R"({"text":"Your one-time code is )" + std::to_string(100000 + i) +
        R"(. It expires in ten minutes.","links":[{"url":"https://shop.example/verify","action":true}]})";
    if (i) out += ',';
    out += R"({"id":")" + id + R"(","received_at":"2026-03-02T10:00:00Z","size":2048,"sealed":)" +
           json::quoteString(sealWith(*key, eph.publicKeyHex(), headerPlain)) + R"(,"sealed_body":)" +
           json::quoteString(sealWith(*key, eph.publicKeyHex(), bodyPlain)) + "}";
  }
  return out + "]}";
}

class Canned : public HttpTransport {
 public:
  explicit Canned(std::string body) : body_(std::move(body)) {}
  Result<HttpResponse> roundTrip(const Context&, const HttpRequest&) override { return HttpResponse{200, body_}; }

 private:
  std::string body_;
};

// The whole listing call: header signing, JSON decoding, and opening every message.
void BM_ListSealedMessages(benchmark::State& st) {
  auto c = mail::Client::New("https://mail.test", kAccountHex);
  if (!c) std::abort();
  c->HTTP.transport = std::make_shared<Canned>(listing(static_cast<int>(st.range(0))));
  auto ctx = Context::background();
  for (auto _ : st) {
    auto r = c->Messages(ctx, "", 0, 0);
    if (!r || !*r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_ListSealedMessages)->Arg(1000)->Unit(benchmark::kMillisecond);

// The listing's JSON alone: the answer decoded into records, nothing opened.
void BM_DecodeListing(benchmark::State& st) {
  std::string body = listing(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    mail::MessageList list;
    if (!json::decode(body, list)) std::abort();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_DecodeListing)->Arg(1000)->Unit(benchmark::kMillisecond);

// Opening every sealed string with the keys already agreed: Base64 and AEAD.
void BM_OpenWithAgreedKeys(benchmark::State& st) {
  mail::MessageList list;
  if (!json::decode(listing(static_cast<int>(st.range(0))), list)) std::abort();
  auto sk = nostr::SecretKey::parse(kAccountHex);
  seal::Opener opener(*sk);
  for (auto _ : st) {
    for (const auto& m : *list.Messages) {
      benchmark::DoNotOptimize(opener.open(m.Sealed));
      benchmark::DoNotOptimize(opener.open(m.SealedBody));
    }
  }
}
BENCHMARK(BM_OpenWithAgreedKeys)->Arg(1000)->Unit(benchmark::kMillisecond);

// The per-key cost that dominates the listing.
void BM_ConversationKey(benchmark::State& st) {
  auto sk = nostr::SecretKey::parse(kAccountHex);
  std::string pub = nostr::SecretKey::generate().publicKeyHex();
  for (auto _ : st) benchmark::DoNotOptimize(nostr::conversationKey(*sk, pub));
}
BENCHMARK(BM_ConversationKey)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
