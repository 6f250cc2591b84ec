/*
 * Builds, signs and sends Nostr-authenticated requests, and opens sealed strings, for the sandbox
 * tests. A call goes through nip98Event, then mine when proof of work is asked for, then sign,
 * headerValue and send. Event ids come from computeId, which covers the public key, time, kind,
 * tags and content, so changing one of these after sign leaves a stale id and signature. The
 * secp256k1 operations share one context, created on first use.
 */
#include "test_nostr.h"

#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace sbtest {

// The static initialiser runs once even with several threads, and runs again on the next call if
// it threw. sodium_init returns 1 when libsodium is already running, so only a negative result is
// an error.
const secp256k1_context* secpContext() {
  static secp256k1_context* c = [] {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    return secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  }();
  return c;
}

std::string hexOf(const std::uint8_t* p, std::size_t n) {
  // sodium_bin2hex also writes a terminating NUL, so 2 bytes need 5 characters here; pop_back then
  // leaves 4.
  std::string s(n * 2 + 1, '\0');
  sodium_bin2hex(s.data(), s.size(), p, n);
  s.pop_back();
  return s;
}

namespace {

// Gives an empty vector for input that is not wholly hex or has an odd length, so a caller
// expecting 32 bytes must check the size.
std::vector<std::uint8_t> unhex(const std::string& h) {
  std::vector<std::uint8_t> out(h.size() / 2);
  std::size_t len = 0;
  if (sodium_hex2bin(out.data(), out.size(), h.data(), h.size(), nullptr, &len, nullptr) != 0) return {};
  out.resize(len);
  return out;
}

void quote(std::string& out, const std::string& s) {
  out += '"';
  // Reading bytes as unsigned keeps UTF-8 bytes from 0x80 up out of the control-character branch;
  // they are copied unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string randomHex(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  randombytes_buf(b.data(), n);
  return hexOf(b.data(), n);
}

// Replaces the ECDH hash of libsecp256k1, so the caller gets the raw x coordinate of the shared
// point. Returning 1 reports success.
int copyX(unsigned char* out, const unsigned char* x, const unsigned char*, void*) {
  std::memcpy(out, x, 32);
  return 1;
}

}  // namespace

Key Key::generate() {
  Key k;
  secp256k1_keypair kp;
  // Random bytes that are zero or not below the curve order are no valid secret key, so draw again
  // until the library accepts them.
  do {
    randombytes_buf(k.sk.data(), k.sk.size());
  } while (!secp256k1_keypair_create(secpContext(), &kp, k.sk.data()));
  secp256k1_xonly_pubkey x;
  if (!secp256k1_keypair_xonly_pub(secpContext(), &x, nullptr, &kp)) throw std::runtime_error("xonly");
  std::uint8_t out[32];
  secp256k1_xonly_pubkey_serialize(secpContext(), out, &x);
  k.pub = hexOf(out, 32);
  return k;
}

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string sha256Hex(const std::string& data) {
  std::uint8_t h[32];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hexOf(h, 32);
}

AuthEvent nip98Event(const std::string& url, const std::string& method, const std::string& body) {
  AuthEvent ev;
  ev.created_at = now();
  // The random "n" gives two otherwise equal requests made in the same second different ids.
  ev.tags = {{"u", url}, {"method", method}, {"n", randomHex(8)}};
  if (!body.empty()) ev.tags.push_back({"payload", sha256Hex(body)});
  return ev;
}

// Writes the array [0, pubkey, created_at, kind, tags, content] by hand without whitespace,
// because the hash depends on each byte. Tags keep their order.
std::string computeId(const AuthEvent& ev) {
  std::string s = "[0,";
  quote(s, ev.pubkey);
  s += "," + std::to_string(ev.created_at) + "," + std::to_string(ev.kind) + ",[";
  for (std::size_t i = 0; i < ev.tags.size(); ++i) {
    s += i ? ",[" : "[";
    for (std::size_t j = 0; j < ev.tags[i].size(); ++j) {
      if (j) s += ",";
      quote(s, ev.tags[i][j]);
    }
    s += "]";
  }
  s += "],";
  quote(s, ev.content);
  s += "]";
  return sha256Hex(s);
}

// Counts 4 for each leading "0" digit, then the zero bits at the top of the first other digit. For
// "002f" that is 4 + 4 + 2 = 10, as 2 is 0010. Letters must be lower case.
int leadingZeroBits(const std::string& id_hex) {
  int bits = 0;
  for (char c : id_hex) {
    int v = c <= '9' ? c - '0' : c - 'a' + 10;
    if (v == 0) {
      bits += 4;
      continue;
    }
    for (int b = 3; b >= 0 && !((v >> b) & 1); --b) ++bits;
    break;
  }
  return bits;
}

void mine(AuthEvent& ev, const Key& key, int bits, int claimed) {
  // The id covers the public key, so it must be set before the search; sign later sets the same
  // key and arrives at the same id.
  ev.pubkey = key.pub;
  // The target in the tag may differ from the work done: bits 8 with claimed 20 writes "20" but
  // stops at the first id with 8 zero bits.
  ev.tags.push_back({"nonce", "0", std::to_string(claimed < 0 ? bits : claimed)});
  for (std::uint64_t n = 0;; ++n) {
    // The nonce tag was appended last, so back() is that tag and element 1 its counter. No tag may
    // be added after mining, or the id changes.
    ev.tags.back()[1] = std::to_string(n);
    if (leadingZeroBits(computeId(ev)) >= bits) return;
  }
}

void sign(AuthEvent& ev, const Key& key) {
  ev.pubkey = key.pub;
  ev.id = computeId(ev);
  secp256k1_keypair kp;
  if (!secp256k1_keypair_create(secpContext(), &kp, key.sk.data())) throw std::runtime_error("keypair");
  auto id = unhex(ev.id);
  std::uint8_t aux[32], sig[64];
  randombytes_buf(aux, sizeof aux);
  if (!secp256k1_schnorrsig_sign32(secpContext(), sig, id.data(), &kp, aux)) throw std::runtime_error("sign");
  ev.sig = hexOf(sig, 64);
}

// Signs the 32-byte digest itself, not its hex text. The fresh auxiliary randomness makes repeated
// signatures of one text differ, so tests should verify them rather than compare them.
std::string signText(const Key& key, const std::string& text) {
  secp256k1_keypair kp;
  if (!secp256k1_keypair_create(secpContext(), &kp, key.sk.data())) throw std::runtime_error("keypair");
  auto digest = unhex(sha256Hex(text));
  std::uint8_t aux[32], sig[64];
  randombytes_buf(aux, sizeof aux);
  if (!secp256k1_schnorrsig_sign32(secpContext(), sig, digest.data(), &kp, aux)) throw std::runtime_error("sign");
  return hexOf(sig, 64);
}

std::string headerValue(const AuthEvent& ev) {
  // The ordered type keeps the members in the order written here; plain json would sort them by
  // name.
  nlohmann::ordered_json j = {
      {"kind", ev.kind}, {"id", ev.id},           {"pubkey", ev.pubkey}, {"created_at", ev.created_at},
      {"tags", ev.tags}, {"content", ev.content}, {"sig", ev.sig}};
  std::string text;
  // These three characters can occur only inside strings of the dumped JSON, so replacing them
  // everywhere keeps it valid, and a parser reads the same text back.
  for (char c : j.dump()) {
    if (c == '<') text += "\\u003c";
    else if (c == '>') text += "\\u003e";
    else if (c == '&') text += "\\u0026";
    else text += c;
  }
  // The encoded length includes the terminating NUL, which pop_back removes below.
  std::string b64(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.pop_back();
  return "Nostr " + b64;
}

Http::Http(const std::string& base_url, bool keep_alive, int read_timeout_s) : base_(base_url), cli_(base_url) {
  cli_.set_keep_alive(keep_alive);
  // Headers and body go out in two writes; without this, a kept-alive
  // connection waits for the delayed ACK on every request with a body.
  cli_.set_tcp_nodelay(true);
  // The target goes out as the caller wrote it, so it stays equal to the URL signed in the "u"
  // tag.
  cli_.set_url_encode(false);
  cli_.set_connection_timeout(5);
  cli_.set_read_timeout(read_timeout_s);
}

Response Http::send(const std::string& method, const std::string& target, const std::string& body,
                    const httplib::Headers& headers) {
  httplib::Request req;
  req.method = method;
  req.path = target;
  req.headers = headers;
  req.body = body;
  if (!body.empty() && !req.has_header("Content-Type")) req.set_header("Content-Type", "application/json");
  Response out;
  auto res = cli_.send(req);
  if (!res) return out;
  out.status = res->status;
  out.body = res->body;
  // Parsing without exceptions gives a discarded value for a body that is not JSON; it becomes
  // null, while the raw text stays in body.
  out.json = json::parse(res->body, nullptr, false);
  if (out.json.is_discarded()) out.json = nullptr;
  return out;
}

Response Http::call(const Key& key, const std::string& method, const std::string& target, const std::string& body,
                    int pow) {
  AuthEvent ev = nip98Event(base_ + target, method, body);
  // Mining has to come before signing, since the nonce tag is part of the signed id.
  if (pow > 0) mine(ev, key, pow);
  sign(ev, key);
  return send(method, target, body, {{"Authorization", headerValue(ev)}});
}

std::optional<std::string> openSealed(const Key& mailbox, const std::string& sealed, std::string* sealer) {
  // The layout is "v1:", 64 hex characters of public key, ":" and Base64: 3 + 64 puts the second
  // colon at index 67 and the payload at 68.
  if (sealed.size() < 68 || sealed.compare(0, 3, "v1:") != 0 || sealed[67] != ':') return std::nullopt;
  const std::string pub = sealed.substr(3, 64);
  // Set before the key is parsed or the text decrypted, so it can hold a value even when the
  // result is nullopt.
  if (sealer) *sealer = pub;
  auto x = unhex(pub);
  if (x.size() != 32) return std::nullopt;
  // An x-only key has no y parity, so the even one is assumed. The other choice would negate the
  // shared point, which leaves its x coordinate unchanged.
  std::uint8_t compressed[33] = {0x02};
  std::memcpy(compressed + 1, x.data(), 32);
  secp256k1_pubkey point;
  if (!secp256k1_ec_pubkey_parse(secpContext(), &point, compressed, 33)) return std::nullopt;
  std::uint8_t shared[32];
  if (!secp256k1_ecdh(secpContext(), shared, &point, mailbox.sk.data(), copyX, nullptr)) return std::nullopt;
  std::uint8_t key[32];
  crypto_auth_hmacsha256_state st;
  // The cipher key is HMAC-SHA256 of the shared x, keyed with the 8 characters "nip44-v2".
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>("nip44-v2"), 8);
  crypto_auth_hmacsha256_update(&st, shared, 32);
  crypto_auth_hmacsha256_final(&st, key);

  const std::string b64 = sealed.substr(68);
  std::vector<std::uint8_t> payload(b64.size());
  std::size_t len = 0;
  // The payload is a 24-byte nonce, the ciphertext and a 16-byte tag. Anything under 40 bytes is
  // refused, which keeps the subtraction below from wrapping; 45 bytes leave 5 of plain text.
  if (sodium_base642bin(payload.data(), payload.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len < 24 + crypto_aead_xchacha20poly1305_ietf_ABYTES) {
    return std::nullopt;
  }
  std::string plain(len - 24 - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long plen = 0;
  static const char label[] = "quillbox-seal-1";
  // The label is authenticated but not carried in the payload, and goes in without its NUL. A
  // different label, key or nonce, or altered ciphertext, makes the decryption fail.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr, payload.data() + 24, len - 24,
          reinterpret_cast<const unsigned char*>(label), sizeof label - 1, payload.data(), key) != 0) {
    return std::nullopt;
  }
  plain.resize(plen);
  return plain;
}

}  // namespace sbtest
