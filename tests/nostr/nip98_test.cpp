/*
 * Builds signed HTTP authorisation headers and takes them apart again the way a receiving service
 * would. checkHeader does the shared work: it decodes the base64, parses the event, recomputes the
 * id with the serialiser written here and verifies the signature through libsecp256k1. The tests
 * then look at the tags it returns, whose order is u, method, n, then payload if there is a body,
 * then nonce if work was asked for. Failure cases compare exact error texts.
 */
#include "nostr/nip98.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/encoding.h"
#include "base/secp.h"

namespace qb::nostr {
namespace {

// The two constants belong together: the Header table expects events signed with the first to name
// the second as pubkey.
constexpr const char* kKeyHex = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
constexpr const char* kPubHex = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";

// A verifier's own NIP-01 serialiser, kept apart from the library's so that
// a shared mistake cannot make both sides agree.
std::string verifierString(const std::string& s) {
  std::string out = "\"";
  // Unsigned, because with a signed char the bytes of multi-byte UTF-8 would be negative, fall
  // under 0x20 and be escaped instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string verifierSerialise(const nlohmann::ordered_json& ev) {
  // The id is a hash of this exact text, [0,pubkey,created_at,kind,tags,content], so a stray space
  // or a changed order gives a different id.
  std::string out = "[0," + verifierString(ev["pubkey"]) + "," + std::to_string(ev["created_at"].get<std::int64_t>()) +
                    "," + std::to_string(ev["kind"].get<std::int64_t>()) + ",[";
  bool firstTag = true;
  for (const auto& tag : ev["tags"]) {
    out += firstTag ? "[" : ",[";
    firstTag = false;
    bool first = true;
    for (const auto& s : tag) {
      if (!first) out += ",";
      first = false;
      out += verifierString(s);
    }
    out += "]";
  }
  return out + "]," + verifierString(ev["content"]) + "]";
}

// When checkHeader gives up early, the fields not yet reached stay at their defaults: ev is null
// and tags is empty.
struct Checked {
  std::string json;  // the decoded JSON text, escapes as sent
  nlohmann::ordered_json ev;
  std::vector<std::vector<std::string>> tags;
};

// Decodes a header value and checks it as the service would: shape, member
// order, id recomputed from the parsed event, signature by the pubkey.
Checked checkHeader(const std::string& header) {
  Checked out;
  // EXPECT with a separate return, here and below, because gtest's ASSERT macros cannot be used in
  // a function that returns a value.
  EXPECT_EQ(header.rfind("Nostr ", 0), 0u) << header;
  if (header.rfind("Nostr ", 0) != 0) return out;
  auto raw = base64Decode(header.substr(6));
  EXPECT_TRUE(raw.has_value());
  if (!raw) return out;
  out.json.assign(raw->begin(), raw->end());
  out.ev = nlohmann::ordered_json::parse(out.json);
  std::vector<std::string> keys;
  // Member order survives parsing because ev is an ordered_json; the plain json type would sort
  // the keys and hide a wrong order.
  for (auto it = out.ev.begin(); it != out.ev.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "id", "pubkey", "created_at", "tags", "content", "sig"}));
  // Searches the whole text, string values included, so it holds only while the URLs, methods and
  // other tag values passed in contain no spaces.
  EXPECT_EQ(out.json.find(' '), std::string::npos) << "compact JSON has no white space";
  out.tags = out.ev["tags"].get<std::vector<std::vector<std::string>>>();

  // Hashes the parsed values, so escapes used in transport are undone first: an ampersand sent
  // escaped counts as a plain "&" in the id.
  Hash32 id = sha256(verifierSerialise(out.ev));
  EXPECT_EQ(out.ev["id"], hexEncode(id.data(), id.size()));
  auto pub = hexDecode(out.ev["pubkey"].get<std::string>());
  auto sig = hexDecode(out.ev["sig"].get<std::string>());
  EXPECT_TRUE(pub && pub->size() == 32 && sig && sig->size() == 64);
  // libsecp256k1 takes bare pointers and reads 32 and 64 bytes from them, so shorter data must not
  // get past this line.
  if (!pub || pub->size() != 32 || !sig || sig->size() != 64) return out;
  secp256k1_xonly_pubkey xpub;
  EXPECT_EQ(secp256k1_xonly_pubkey_parse(secp(), &xpub, pub->data()), 1);
  // Verified over the id recomputed above, not the one the event claims, which ties the signature
  // to the actual contents.
  EXPECT_EQ(secp256k1_schnorrsig_verify(secp(), sig->data(), id.data(), id.size(), &xpub), 1) << "signature";
  return out;
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An empty string passes too, so the caller checks the length separately.
bool isLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(Header, Table) {
  const std::string body = "{\"to\":\"a@b.c\"}";
  Hash32 bodyHash = sha256(body);
  const std::string payload = hexEncode(bodyHash.data(), bodyHash.size());
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    std::string body;
    std::int64_t difficulty;
    std::string wantMethod;
    bool wantPayload;
  };
  // Method names are expected in upper case whatever the input. A difficulty of -3 behaves like 0:
  // the event gets three tags and no nonce.
  const Case cases[] = {
      {"GET without body", "GET", "http://127.0.0.1:8080/v1/mailbox", "", 0, "GET", false},
      {"POST with body", "POST", "http://127.0.0.1:8080/v1/send", body, 0, "POST", true},
      {"DELETE without body", "DELETE", "http://127.0.0.1:8080/v1/messages/abc", "", 0, "DELETE", false},
      {"lower-case method", "post", "http://127.0.0.1:8080/v1/send", body, 0, "POST", true},
      {"mixed-case method", "Patch", "http://127.0.0.1:8080/v1/settings", body, 0, "PATCH", true},
      {"query with ampersands", "GET", "https://mail.example/v1/messages?after=x&limit=5&wait=<1>", "", 0, "GET",
       false},
      {"negative difficulty", "GET", "http://127.0.0.1:8080/v1/mailbox", "", -3, "GET", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clock readings on both sides of the call bound created_at without assuming that the call
    // stays within one second.
    std::int64_t before = nowSeconds();
    auto h = Header(Context::background(), kKeyHex, c.method, c.url, c.difficulty, c.body);
    std::int64_t after = nowSeconds();
    ASSERT_TRUE(h.has_value()) << h.error().text();
    Checked got = checkHeader(*h);
    // Stops when checkHeader returned early; the lookups below need a parsed object.
    ASSERT_TRUE(got.ev.is_object());
    EXPECT_EQ(got.ev["kind"], 27235);
    EXPECT_EQ(got.ev["pubkey"], kPubHex);
    EXPECT_EQ(got.ev["content"], "");
    EXPECT_GE(got.ev["created_at"].get<std::int64_t>(), before);
    EXPECT_LE(got.ev["created_at"].get<std::int64_t>(), after);

    ASSERT_EQ(got.tags.size(), c.wantPayload ? 4u : 3u);
    EXPECT_EQ(got.tags[0], (std::vector<std::string>{"u", c.url}));
    EXPECT_EQ(got.tags[1], (std::vector<std::string>{"method", c.wantMethod}));
    ASSERT_EQ(got.tags[2].size(), 2u);
    EXPECT_EQ(got.tags[2][0], "n");
    EXPECT_EQ(got.tags[2][1].size(), 16u);
    EXPECT_TRUE(isLowerHex(got.tags[2][1]));
    if (c.wantPayload) {
      EXPECT_EQ(got.tags[3], (std::vector<std::string>{"payload", payload}));
    }
    // "<", ">" and "&" travel escaped in the header's JSON text.
    EXPECT_EQ(got.json.find_first_of("<>&"), std::string::npos);
  }
}

TEST(Header, TwoCallsDifferByTheirNTag) {
  auto a = Header(Context::background(), kKeyHex, "GET", "http://h/v1/mailbox", 0, "");
  auto b = Header(Context::background(), kKeyHex, "GET", "http://h/v1/mailbox", 0, "");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  // Compares the n tags themselves, since the headers could also differ merely because the clock
  // moved on a second between the calls.
  EXPECT_NE(checkHeader(*a).tags[2][1], checkHeader(*b).tags[2][1]);
}

TEST(Header, ProofOfWorkTagIsLastAndCoveredByTheId) {
  auto h = Header(Context::background(), kKeyHex, "POST", "http://127.0.0.1:8080/v1/mailbox", 8, "{}");
  ASSERT_TRUE(h.has_value()) << h.error().text();
  Checked got = checkHeader(*h);
  ASSERT_EQ(got.tags.size(), 5u);
  EXPECT_EQ(got.tags[3][0], "payload");
  const auto& nonce = got.tags[4];
  ASSERT_EQ(nonce.size(), 3u);
  EXPECT_EQ(nonce[0], "nonce");
  EXPECT_EQ(nonce[1].find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(nonce[2], "8");
  // Eight zero bits are two zero hex digits. checkHeader has already recomputed this id from all
  // the tags, nonce included, so the work covers the event as sent.
  EXPECT_EQ(got.ev["id"].get<std::string>().substr(0, 2), "00");
}

TEST(Header, DifficultyZeroAddsNoNonceTag) {
  auto h = Header(Context::background(), kKeyHex, "POST", "http://h/v1/mailbox", 0, "{}");
  ASSERT_TRUE(h.has_value());
  auto tags = checkHeader(*h).tags;
  // One fewer than in the proof-of-work test: u, method, n and payload.
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags.back()[0], "payload");
}

TEST(Header, CancelledDuringMiningSendsNothing) {
  auto ctx = Context::withCancel(Context::background());
  // Captures the context by value; cancelling this copy has to reach the search that runs on the
  // other one.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.cancel();
  });
  // Difficulty 60 needs about 2^60 tries on average, so the search is practically certain to be
  // still running when the cancel comes.
  auto h = Header(ctx, kKeyHex, "POST", "http://h/v1/mailbox", 60, "{}");
  // Joined before the assertions, because an ASSERT that returned with the thread still joinable
  // would end the whole program.
  canceller.join();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().text(), "nip13: generating proof of work took too long");
}

TEST(Header, KeyAndDifficultyErrors) {
  struct Case {
    const char* name;
    std::string key;
    std::int64_t difficulty;
    std::string want;
  };
  // The key must be hex, so an nsec string fails at its first letter. 257 is refused because an id
  // has just 256 bits.
  const Case cases[] = {
      {"not hex", "NSEC1VL029MGPSPEDVA04G90VLTKH6FVH240ZQTV9K0T9AF8935KE9LAQSNLFE5", 0, "\"N\" is not a hex digit"},
      {"short key", "0102", 0, "bad secret key: want 32 bytes, got 2"},
      {"zero key", std::string(64, '0'), 0, "bad secret key: out of range"},
      {"unreachable difficulty", kKeyHex, 257, "nip13: difficulty 257 is out of range 1..256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = Header(Context::background(), c.key, "GET", "http://h/v1/mailbox", c.difficulty, "");
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().text(), c.want);
  }
}

TEST(LightningAddressHeader, MethodAsPassedNoQueryNoWork) {
  const std::string url = "https://coinperch.example/api/v2/wallet/quotes";
  // The lower-case "patch" tells this function apart from Header, which would turn it into
  // "PATCH".
  for (std::string method : {"GET", "PATCH", "patch"}) {
    SCOPED_TRACE(method);
    std::string body = method == "GET" ? "" : "{\"lockQuotes\":true}";
    auto h = LightningAddressHeader(kKeyHex, method, url, body);
    ASSERT_TRUE(h.has_value()) << h.error().text();
    Checked got = checkHeader(*h);
    // The payload tag depends on the body alone: GET has an empty one here and gets three tags,
    // the others four.
    ASSERT_EQ(got.tags.size(), body.empty() ? 3u : 4u);
    EXPECT_EQ(got.tags[0], (std::vector<std::string>{"u", url}));
    EXPECT_EQ(got.tags[1], (std::vector<std::string>{"method", method}));
    EXPECT_EQ(got.tags[2][0], "n");
    if (!body.empty()) {
      Hash32 want = sha256(body);
      EXPECT_EQ(got.tags[3], (std::vector<std::string>{"payload", hexEncode(want.data(), want.size())}));
    }
  }
  auto bad = LightningAddressHeader("xyz", "GET", url, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "\"x\" is not a hex digit");
}

}  // namespace
}  // namespace qb::nostr
