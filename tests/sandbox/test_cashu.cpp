/*
 * Plays the wallet's side of the Cashu protocol against a mint. Outputs are made with a secret and
 * a blinding factor, only their blinded messages are posted, and the signatures that come back are
 * unblinded into proofs. The caller's outputs must therefore be kept, in order, until the reply is
 * unblinded. Raw requests hand the status back so that refusals can be examined, while failures in
 * the helpers built on them mostly surface as exceptions.
 */
#include "test_cashu.h"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <sodium.h>

#include <stdexcept>

namespace sbtest {

namespace {

// With no end pointer given, libsodium fails on a stray character instead of stopping there, so
// bad hex throws and is not cut short.
std::vector<std::uint8_t> bytesOf(const std::string& hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  std::size_t len = 0;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0) {
    throw std::runtime_error("bad hex " + hex);
  }
  out.resize(len);
  return out;
}

// Appends four bytes, highest first: 300 becomes 00 00 01 2c. Bits above the 32nd are dropped.
void be32(std::string& out, std::size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
}

// Turns a failed Result into an exception, so that callers can write the steps in one line.
template <class T>
T must(qb::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

}  // namespace

// The secret is 32 random bytes written as 64 hex characters.
Output newOutput(std::uint64_t amount, const std::string& keyset) {
  std::uint8_t raw[32];
  randombytes_buf(raw, sizeof raw);
  return newOutput(amount, keyset, hexOf(raw, sizeof raw));
}

// Takes the secret from the caller, which allows one with a spending condition.
Output newOutput(std::uint64_t amount, const std::string& keyset, const std::string& secret) {
  Output o;
  o.amount = amount;
  o.id = keyset;
  o.secret = secret;
  std::uint8_t raw[32];
  // A blinding factor must be nonzero and below the curve order. Random bytes almost always are,
  // so the loop rarely repeats.
  do {
    randombytes_buf(raw, sizeof raw);
  } while (!secp256k1_ec_seckey_verify(secpContext(), raw));
  o.r = must(qb::cashu::Scalar::fromBytes(raw));
  o.B = must(qb::cashu::Blind(o.secret, *o.r)).hex();
  return o;
}

std::vector<Output> newOutputs(const std::vector<std::uint64_t>& amounts, const std::string& keyset) {
  std::vector<Output> out;
  for (auto a : amounts) out.push_back(newOutput(a, keyset));
  return out;
}

json messages(const std::vector<Output>& outputs) {
  json list = json::array();
  for (const auto& o : outputs) list.push_back(o.message());
  return list;
}

std::uint64_t total(const json& list) {
  std::uint64_t sum = 0;
  for (const auto& e : list) sum += e["amount"].get<std::uint64_t>();
  return sum;
}

// Outputs must be given in the order in which they are posted, since both layouts join them in
// sequence. The legacy one strings together the quote and the hex text of each B_; the other puts
// a length before each field, so that field borders cannot shift.
std::string signQuote(const Key& key, const std::string& quote, const json& outputs, bool legacy) {
  std::string msg;
  if (legacy) {
    msg = quote;
    for (const auto& o : outputs) msg += o["B_"].get<std::string>();
  } else {
    msg = "Cashu_MintQuoteSig_v1";
    be32(msg, quote.size());
    msg += quote;
    for (const auto& o : outputs) {
      std::string amount;
      // The amount in as few big-endian bytes as it needs: 300 gives 01 2c with length 2, and 0
      // gives no bytes with length 0.
      for (auto a = o["amount"].get<std::uint64_t>(); a; a >>= 8)
        amount.insert(amount.begin(), static_cast<char>(a & 0xff));
      be32(msg, amount.size());
      msg += amount;
      // The point goes in as raw bytes here, not as the hex text used by the legacy layout.
      auto b = bytesOf(o["B_"].get<std::string>());
      be32(msg, b.size());
      msg.append(b.begin(), b.end());
    }
  }
  std::uint8_t digest[32], sig[64], aux[32];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  // Fresh randomness makes the signature differ from call to call, so tests cannot compare it with
  // a fixed value.
  randombytes_buf(aux, sizeof aux);
  secp256k1_keypair kp;
  if (!secp256k1_keypair_create(secpContext(), &kp, key.sk.data()) ||
      !secp256k1_schnorrsig_sign32(secpContext(), sig, digest, &kp, aux)) {
    throw std::runtime_error("signing failed");
  }
  return hexOf(sig, sizeof sig);
}

MintClient::MintClient(const std::string& base_url, const std::string& prefix)
    : prefix_(prefix), http_(base_url, true) {}

MintReply MintClient::get(const std::string& path) {
  auto r = http_.send("GET", prefix_ + path);
  return {r.status, r.json};
}

MintReply MintClient::post(const std::string& path, const json& body) {
  auto r = http_.send("POST", prefix_ + path, body.dump());
  return {r.status, r.json};
}

// Takes the first active keyset in sat. The fee is written only if a pointer is given and a keyset
// is found.
std::string MintClient::activeKeyset(std::uint64_t* fee_ppk) {
  auto r = get("/v1/keysets");
  for (const auto& ks : r.body["keysets"]) {
    if (ks["active"].get<bool>() && ks["unit"] == "sat") {
      if (fee_ppk) *fee_ppk = ks["input_fee_ppk"].get<std::uint64_t>();
      return ks["id"];
    }
  }
  throw std::runtime_error("no active keyset");
}

// Fetched once per keyset and then served from the cache. A failed fetch throws before anything is
// stored, so a later call asks again.
json MintClient::keys(const std::string& keyset_id) {
  auto it = keys_.find(keyset_id);
  if (it != keys_.end()) return it->second;
  auto r = get("/v1/keys/" + keyset_id);
  if (r.status != 200) throw std::runtime_error("keys of " + keyset_id + ": " + r.body.dump());
  return keys_[keyset_id] = r.body["keysets"][0]["keys"];
}

// Pairs signatures with outputs by position and stops at the shorter list, so a short reply gives
// fewer proofs.
json MintClient::unblind(const std::vector<Output>& outputs, const json& signatures) {
  json proofs = json::array();
  for (std::size_t i = 0; i < outputs.size() && i < signatures.size(); ++i) {
    const json& s = signatures[i];
    const std::string amount = std::to_string(s["amount"].get<std::uint64_t>());
    // Amount and keyset come from the signature, not from the output, so the mint key matches what
    // the mint says it signed.
    auto K = must(qb::cashu::parsePub(keys(s["id"])[amount].get<std::string>()));
    auto C_ = must(qb::cashu::parsePub(s["C_"].get<std::string>()));
    // Removes the blinding, C = C_ - r*K, which works only with the same r that made this output's
    // B_.
    auto C = must(qb::cashu::Unblind(C_, *outputs[i].r, K));
    proofs.push_back({{"amount", s["amount"]}, {"id", s["id"]}, {"secret", outputs[i].secret}, {"C", C.hex()}});
  }
  return proofs;
}

json MintClient::mint(const std::string& quote, const std::vector<std::uint64_t>& amounts,
                      const std::string& signature) {
  auto outputs = newOutputs(amounts, activeKeyset());
  json body = {{"quote", quote}, {"outputs", messages(outputs)}};
  if (!signature.empty()) body["signature"] = signature;
  auto r = post("/v1/mint/bolt11", body);
  if (r.status != 200) throw std::runtime_error("mint: " + r.body.dump());
  return unblind(outputs, r.body["signatures"]);
}

// Asks by Y, the curve point hashed from each secret, so the secrets themselves are not sent.
std::vector<std::string> MintClient::states(const json& proofs) {
  json ys = json::array();
  for (const auto& p : proofs) ys.push_back(must(qb::cashu::Y(p["secret"].get<std::string>())));
  auto r = post("/v1/checkstate", {{"Ys", ys}});
  std::vector<std::string> out;
  for (const auto& s : r.body["states"]) out.push_back(s["state"]);
  return out;
}

}  // namespace sbtest
