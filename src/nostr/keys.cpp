/*
 * Wraps libsecp256k1 around one secret scalar: creating it, deriving its public key, signing and
 * verifying. fromBytes, parse and generate hand out a key only after secp256k1_ec_seckey_verify
 * accepts its bytes, and publicKey and signWithAux rely on that when they abort instead of
 * returning an error. Both rebuild a short-lived Keypair from the stored bytes on each call.
 */
#include "nostr/keys.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include "base/encoding.h"
#include "base/secp.h"

namespace qb::nostr {

namespace {

// The mark is what secretKeyError looks for to tell that the text already carries its prefix, so
// range and length errors must be made here.
Error keyError(std::string text) {
  static const auto mark = std::make_shared<const BadSecretKey>();
  return Error(std::move(text), mark);
}

// Holds a keypair (which contains the secret) only as long as one call needs it.
struct Keypair {
  secp256k1_keypair kp;
  explicit Keypair(const std::array<std::uint8_t, 32>& k) {
    // Cannot fail: every SecretKey has passed secp256k1_ec_seckey_verify.
    if (!secp256k1_keypair_create(secp(), &kp, k.data())) std::abort();
  }
  ~Keypair() { wipe(&kp, sizeof kp); }
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
};

}  // namespace

Result<SecretKey> SecretKey::fromBytes(const std::uint8_t* data, std::size_t n) {
  if (n != 32) return fail(keyError(sprintf("bad secret key: length %zu, not 32 bytes", n)));
  // From here the bytes sit in sk, whose destructor wipes them on the out-of-range return as well.
  SecretKey sk;
  std::copy(data, data + 32, sk.k_.begin());
  if (!secp256k1_ec_seckey_verify(secp(), sk.k_.data())) return fail(keyError("bad secret key: out of range"));
  return sk;
}

Result<SecretKey> SecretKey::parse(std::string_view hex) {
  auto raw = hexDecode(hex);
  if (!raw) return fail(raw.error());
  auto sk = fromBytes(raw->data(), raw->size());
  // raw is a second copy of the secret, so it is wiped whether or not fromBytes accepted it.
  wipe(raw->data(), raw->size());
  return sk;
}

SecretKey SecretKey::generate() {
  SecretKey sk;
  // Drawing again, rather than reducing an out-of-range value, keeps the key uniform; a second
  // round is extremely rare.
  do {
    randomBytes(sk.k_.data(), sk.k_.size());
  } while (!secp256k1_ec_seckey_verify(secp(), sk.k_.data()));
  return sk;
}

XOnlyPublicKey SecretKey::publicKey() const {
  Keypair kp(k_);
  secp256k1_xonly_pubkey xpub;
  // The nullptr declines the parity of y, which an x-only key does not carry.
  if (!secp256k1_keypair_xonly_pub(secp(), &xpub, nullptr, &kp.kp)) std::abort();  // valid keypair: cannot fail
  XOnlyPublicKey out;
  secp256k1_xonly_pubkey_serialize(secp(), out.data(), &xpub);
  return out;
}

std::string SecretKey::publicKeyHex() const {
  auto p = publicKey();
  return hexEncode(p.data(), p.size());
}

Signature SecretKey::signWithAux(const Hash32& msg, const std::array<std::uint8_t, 32>& aux) const {
  Keypair kp(k_);
  Signature sig;
  // With a valid keypair libsecp256k1 always produces a signature.
  if (!secp256k1_schnorrsig_sign32(secp(), sig.data(), msg.data(), &kp.kp, aux.data())) std::abort();
  return sig;
}

Signature SecretKey::sign(const Hash32& msg) const {
  std::array<std::uint8_t, 32> aux;
  randomBytes(aux.data(), aux.size());
  return signWithAux(msg, aux);
}

void PrintTo(const SecretKey&, std::ostream* os) { *os << "SecretKey(redacted)"; }

Error secretKeyError(const Error& e) {
  if (e.find<BadSecretKey>() != nullptr) return e;
  return Error::wrap("bad secret key: ", e);
}

Result<XOnlyPublicKey> parsePublicKey(std::string_view hex) {
  auto raw = hexDecode(hex);
  if (!raw) return fail(Error::wrap("bad public key: ", raw.error()));
  if (raw->size() != 32) return fail(sprintf("bad public key: length %zu, not 32 bytes", raw->size()));
  XOnlyPublicKey out;
  std::copy(raw->begin(), raw->end(), out.begin());
  secp256k1_xonly_pubkey xpub;
  if (!secp256k1_xonly_pubkey_parse(secp(), &xpub, out.data())) return fail("bad public key: not on the curve");
  return out;
}

bool verify(const XOnlyPublicKey& pub, const Hash32& msg, const Signature& sig) {
  secp256k1_xonly_pubkey xpub;
  // XOnlyPublicKey is a plain array that can hold any 32 bytes, so the point is parsed again here.
  if (!secp256k1_xonly_pubkey_parse(secp(), &xpub, pub.data())) return false;
  return secp256k1_schnorrsig_verify(secp(), sig.data(), msg.data(), msg.size(), &xpub) == 1;
}

}  // namespace qb::nostr
