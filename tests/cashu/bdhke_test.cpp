/*
 * Checks the blind signature arithmetic on secp256k1 against published vectors and against results
 * worked out by another route. The path runs from a secret to a curve point (HashToCurve), to a
 * blinded point (Blind), to the mint's signature on it (mul), and back to an unblinded signature
 * (Unblind); later tests cover the proof that the mint used its stated key. Parsing of keys and
 * scalars is tested at the edges of its ranges. Short helpers turn hex into values and are meant
 * for input known to be good.
 */
#include "cashu/bdhke.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/crypto.h"
#include "base/secp.h"
#include "test_util.h"

namespace qb::cashu {
namespace {

using testing::bytesToString;
using testing::loadVectors;
using testing::unhex;

// The curve's base point G in compressed form: a prefix that gives the parity of y, then the 32
// bytes of x.
constexpr std::string_view kGenerator = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// The same point with the prefix 04 and both coordinates, 65 bytes in all.
constexpr std::string_view kGeneratorUncompressed =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

// For hex known to be good: value() on a failed result would not give a usable scalar, so cases
// that expect a refusal call fromHex themselves.
Scalar scalar(std::string_view hex) { return Scalar::fromHex(hex).value(); }
Point point(std::string_view hex) { return parsePub(hex).value(); }

// ---------------------------------------------------------------- official vectors

TEST(HashToCurveVectors, PointsAndCounters) {
  auto v = loadVectors("nut00_hash_to_curve.json");
  // Counts the cases that matched, so a vector file with missing or renamed kinds fails instead of
  // passing without a single check.
  int seen = 0;
  for (const auto& c : v["cases"]) {
    if (c["kind"] != "hash_to_curve") continue;
    ++seen;
    SCOPED_TRACE(c["name"].get<std::string>());
    Bytes msg = unhex(c["message_hex"].get<std::string>());
    auto p = HashToCurve(msg);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->hex(), c["point"].get<std::string>());

    // The point is found exactly at the stated counter: with the counters
    // below it only, the search must come up empty.
    auto counter = c["counter"].get<std::uint32_t>();
    // The second argument is the number of tries, counted from 0. For a point found at counter 2,
    // a limit of 2 tries just 0 and 1 and fails, while 3 reaches it.
    auto shortOf = detail::hashToCurve(msg, counter);
    ASSERT_FALSE(shortOf);
    EXPECT_EQ(shortOf.error().text(), "cashu: no point found");
    auto justEnough = detail::hashToCurve(msg, counter + 1);
    ASSERT_TRUE(justEnough);
    EXPECT_EQ(*justEnough, *p);
  }
  EXPECT_EQ(seen, 3);
}

TEST(BlindVectors, BlindOfDecodedSecretBytes) {
  auto v = loadVectors("nut00_hash_to_curve.json");
  int seen = 0;
  for (const auto& c : v["cases"]) {
    if (c["kind"] != "blind") continue;
    ++seen;
    SCOPED_TRACE(c["name"].get<std::string>());
    // The vector gives the secret as hex and blinds the decoded bytes, so it is unpacked before
    // the call.
    auto b = Blind(bytesToString(unhex(c["secret_hex"].get<std::string>())), scalar(c["r"].get<std::string>()));
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->hex(), c["B_"].get<std::string>());
  }
  EXPECT_EQ(seen, 2);
}

TEST(BlindVectors, MintSigningThroughMul) {
  auto v = loadVectors("nut00_hash_to_curve.json");
  int seen = 0;
  for (const auto& c : v["cases"]) {
    if (c["kind"] != "mint_sign") continue;
    ++seen;
    SCOPED_TRACE(c["name"].get<std::string>());
    // Signing is one multiplication of the blinded point by the mint's private key.
    Point C_ = mul(scalar(c["mint_private_key"].get<std::string>()), point(c["B_"].get<std::string>()));
    EXPECT_EQ(C_.hex(), c["C_"].get<std::string>());
  }
  EXPECT_EQ(seen, 2);
}

TEST(BlindVectors, YOfSecretText) {
  auto v = loadVectors("nut00_hash_to_curve.json");
  int seen = 0;
  for (const auto& c : v["cases"]) {
    if (c["kind"] != "y_of_secret_text") continue;
    ++seen;
    // The secret goes in as text even where it looks like hex.
    auto y = Y(c["secret"].get<std::string>());
    ASSERT_TRUE(y) << y.error().text();
    EXPECT_EQ(*y, c["Y"].get<std::string>());
  }
  EXPECT_EQ(seen, 1);
}

TEST(BlindVectors, DerivedUnblind) {
  auto v = loadVectors("nut00_hash_to_curve.json");
  int seen = 0;
  for (const auto& c : v["derived_cases"]) {
    if (c["kind"] != "unblind") continue;
    ++seen;
    SCOPED_TRACE(c["name"].get<std::string>());
    // Derived cases carry the secret either as text or as hex of its bytes; both end up as the
    // string that Blind takes.
    std::string secret = c.contains("secret") ? c["secret"].get<std::string>()
                                              : bytesToString(unhex(c["secret_hex"].get<std::string>()));
    Scalar r = scalar(c["r"].get<std::string>());
    Scalar k = scalar(c["mint_private_key"].get<std::string>());

    // The public key is derived again from the private one, so a vector whose keys do not belong
    // together shows up here and not in the unblinding.
    Point K = mulG(k);
    EXPECT_EQ(K.hex(), c["K"].get<std::string>());
    auto B_ = Blind(secret, r);
    ASSERT_TRUE(B_);
    EXPECT_EQ(B_->hex(), c["B_"].get<std::string>());
    Point C_ = mul(k, *B_);
    EXPECT_EQ(C_.hex(), c["C_"].get<std::string>());

    // Works from the vector's own values, so a mistake in the steps above cannot cancel itself out
    // here.
    auto C = Unblind(point(c["C_"].get<std::string>()), r, point(c["K"].get<std::string>()));
    ASSERT_TRUE(C) << C.error().text();
    EXPECT_EQ(C->hex(), c["C"].get<std::string>());
    // Blinding adds r·G, signing turns that into r·K, and unblinding subtracts it; what is left is
    // the key times the hashed secret, with no trace of r.
    EXPECT_EQ(*C, mul(k, HashToCurve(secret).value()));
  }
  EXPECT_EQ(seen, 3);
}

// ---------------------------------------------------------------- hash to curve

// An oracle written from the algorithm's statement, parsing candidates with
// libsecp256k1 directly: the first counter whose candidate is a point wins.
std::string firstCandidate(std::string_view message, std::uint32_t* counter) {
  // The domain and message are hashed once, and each try then hashes this digest together with a
  // counter.
  Hash32 m = sha256(std::string(kHashToCurveDomain) + std::string(message));
  // About half of all x values lie on the curve, so 64 tries without a point are practically
  // impossible.
  for (std::uint32_t c = 0; c < 64; ++c) {
    std::uint8_t buf[36];
    std::memcpy(buf, m.data(), 32);
    // The counter is appended as four bytes, lowest first: 1 becomes 01 00 00 00 and 256 becomes
    // 00 01 00 00.
    buf[32] = c & 0xff;
    buf[33] = (c >> 8) & 0xff;
    buf[34] = (c >> 16) & 0xff;
    buf[35] = (c >> 24) & 0xff;
    Hash32 h = sha256(buf, sizeof buf);
    // The prefix is fixed at 02, so a point found this way has an even y.
    std::uint8_t cand[33] = {0x02};
    std::memcpy(cand + 1, h.data(), 32);
    secp256k1_pubkey pk;
    // Parsing fails when no point has this x, and the loop then moves on to the next counter.
    if (secp256k1_ec_pubkey_parse(secp(), &pk, cand, sizeof cand)) {
      *counter = c;
      return hexEncode(cand, sizeof cand);
    }
  }
  // The empty string means that no try succeeded; counter is left as the caller set it.
  return "";
}

TEST(HashToCurve, FirstParsableCandidateWins) {
  // The last message has a zero byte in it, so its length is passed explicitly; otherwise the
  // string would end before its first byte.
  const std::string messages[] = {
      "",  // the domain separator alone is hashed
      "a",
      "db5561a07a6e6490f8dadeef5be4e92f7cebaecf2f245356b5b2a4ec40687298",
      std::string("\x00\xff\x01", 3),
  };
  bool sawLaterCounter = false;
  for (const auto& m : messages) {
    SCOPED_TRACE(hexEncode(m));
    std::uint32_t counter = 0;
    std::string want = firstCandidate(m, &counter);
    ASSERT_FALSE(want.empty());
    // Remembers whether some message needed more than its first try.
    sawLaterCounter |= counter > 0;
    auto p = HashToCurve(m);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->hex(), want);
  }
  // Otherwise the table would not show that failed candidates are skipped.
  EXPECT_TRUE(sawLaterCounter);
}

TEST(HashToCurve, ZeroTriesFindsNothing) {
  // With no tries allowed the search must report failure and not return an unset point.
  auto p = detail::hashToCurve({}, 0);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "cashu: no point found");
}

TEST(Y, AlwaysEvenCompressedHexOfTheText) {
  const std::string secrets[] = {
      "",
      "daf4dd00a2b68a0858a80450f52c8a7d2ccf87d375e43e216e0c571f089f63e9",
      "b70e7b10683da3bf1cdf0411206f8180c463faa16014663f39f2529b2fda922e",
      "not hex at all",
  };
  for (const auto& s : secrets) {
    SCOPED_TRACE(s);
    auto y = Y(s);
    ASSERT_TRUE(y);
    // 33 bytes of compressed point make 66 hex digits.
    EXPECT_EQ(y->size(), 66u);
    EXPECT_EQ(y->substr(0, 2), "02");
    EXPECT_EQ(y->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(*y, HashToCurve(s)->hex());
  }
  // The text is hashed, not the bytes it encodes.
  const std::string text = secrets[1];
  // This secret is itself valid hex, so a version that decoded it first would give a different
  // point and be caught here.
  EXPECT_NE(*Y(text), HashToCurve(unhex(text))->hex());
}

// ---------------------------------------------------------------- blinding

TEST(Unblind, GivesMintKeyTimesHashForAnyR) {
  const std::string secret = "5e8fb240736f345bfb5d682c1ec4311001830cc08a46659930d89aabacf6ba9b";
  const Scalar k = scalar("5550337312d223ba62e3f75cfe2ab70477b046d98e3e71804eade3956c7b98cf");
  const Point K = mulG(k);
  // Computed without r, so the same point must come out for each blinding factor below.
  const Point want = mul(k, HashToCurve(secret).value());

  std::array<std::uint8_t, 32> random;
  // Draws again until the bytes form a scalar, since zero and values from the group order up are
  // not accepted.
  do randomBytes(random.data(), random.size());
  while (!Scalar::fromBytes(random));

  // Small and extreme factors next to a random one. With n - 1 the blinding adds -G, so unblinding
  // has to add K back.
  const Scalar rs[] = {
      scalar("0000000000000000000000000000000000000000000000000000000000000001"),
      scalar("0000000000000000000000000000000000000000000000000000000000000002"),
      scalar("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140"),  // n - 1
      scalar("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0"),  // (n - 1) / 2
      Scalar::fromBytes(random).value(),
  };
  for (const auto& r : rs) {
    SCOPED_TRACE(r.hex());
    auto B_ = Blind(secret, r);
    ASSERT_TRUE(B_) << B_.error().text();
    // Plays the mint: it multiplies the blinded point by its key without using the secret or r.
    auto C = Unblind(mul(k, *B_), r, K);
    ASSERT_TRUE(C) << C.error().text();
    EXPECT_EQ(*C, want);
  }
}

TEST(Unblind, SignatureEqualToRTimesKIsRefused) {
  // C_ - r·K would be the point at infinity, which no point value can hold.
  const Scalar r = scalar("99fce58439fc37412ab3468b73db0569322588f62fb3a49182d67e23d877824a");
  const Point K = point("03142715675faf8da1ecc4d51e0b9e539fa0d52fdd96ed60dbe99adb15d6b05ad9");
  // Passing r·K itself as the signature leaves nothing after the subtraction, so the call must
  // return an error.
  auto C = Unblind(mul(r, K), r, K);
  ASSERT_FALSE(C);
  EXPECT_EQ(C.error().text(), "cashu: point at infinity");
}

// ---------------------------------------------------------------- point helpers

TEST(PointHelpers, AddNegMul) {
  const Point G = point(kGenerator);
  const Scalar two = scalar("0000000000000000000000000000000000000000000000000000000000000002");
  const Scalar three = scalar("0000000000000000000000000000000000000000000000000000000000000003");

  // Adding a point to itself is doubling, which needs a different formula from adding two distinct
  // points.
  EXPECT_EQ(add(G, G).value(), mulG(two));
  EXPECT_EQ(add(mulG(two), G).value(), mul(three, G));
  // Subtraction is written as adding the negative: 3·G - G = 2·G.
  EXPECT_EQ(add(mulG(three), neg(G)).value(), mulG(two));

  // Negation keeps x and flips the parity of y; the input is left alone.
  const Point P = mulG(three);
  // Taken before neg runs, so the comparison below can show that P did not change.
  const auto before = P.compressed();
  const auto n = neg(P).compressed();
  EXPECT_EQ(P.compressed(), before);
  // The prefix is 02 for an even y and 03 for an odd one, so flipping the lowest bit swaps them.
  EXPECT_EQ(n[0], before[0] ^ 0x01);
  EXPECT_TRUE(std::equal(n.begin() + 1, n.end(), before.begin() + 1));
  EXPECT_EQ(neg(neg(P)), P);

  auto inf = add(P, neg(P));
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().text(), "cashu: point at infinity");
}

TEST(ParsePub, AcceptedForms) {
  struct Case {
    const char* name;
    std::string hex;
  } cases[] = {
      {"compressed even", std::string(kGenerator)},
      {"compressed odd", "03142715675faf8da1ecc4d51e0b9e539fa0d52fdd96ed60dbe99adb15d6b05ad9"},
      {"uncompressed", std::string(kGeneratorUncompressed)},
      {"upper-case hex", "0279BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parsePub(c.hex);
    ASSERT_TRUE(p) << p.error().text();
    // Written back in the one canonical form.
    auto again = parsePub(p->hex());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *p);
    EXPECT_EQ(p->hex().size(), 66u);
  }
  EXPECT_EQ(parsePub(kGeneratorUncompressed)->hex(), kGenerator);
}

TEST(ParsePub, Rejections) {
  // The generator's x without its prefix, used to build keys with one thing wrong.
  const std::string x = std::string(kGenerator.substr(2));
  // The prime of the field. A coordinate must be smaller, so x equal to it is refused although it
  // has the right length.
  const std::string p = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";
  // The cases fail at different stages: hex, length, prefix, then the curve equation. The hybrid
  // form has a correct y, so its prefix is the sole reason to refuse it. With x = 0 the equation
  // asks for a square root of 7, which this field does not have.
  struct Case {
    const char* name;
    std::string hex;
    std::string error;  // exact text, or empty to only require a failure
  } cases[] = {
      {"empty", "", "cashu: invalid public key length 0"},
      {"not hex", "zz" + x, "\"z\" is not a hex digit"},
      {"odd length", "0" + x, "odd number of hex digits"},
      {"32 bytes", x, "cashu: invalid public key length 32"},
      {"34 bytes", "02" + x + "00", "cashu: invalid public key length 34"},
      {"33 bytes prefix 04", "04" + x, "cashu: invalid public key prefix 0x04"},
      {"33 bytes prefix 00", "00" + x, "cashu: invalid public key prefix 0x00"},
      {"33 bytes prefix 05", "05" + x, "cashu: invalid public key prefix 0x05"},
      {"65 bytes prefix 06 (hybrid)", "06" + std::string(kGeneratorUncompressed.substr(2)),
       "cashu: invalid public key prefix 0x06"},
      {"x equal to p", "02" + p, "cashu: invalid public key"},
      {"x not on the curve", "02" + std::string(64, '0'), "cashu: invalid public key"},
      {"uncompressed, y off the curve", std::string(kGeneratorUncompressed.substr(0, 128)) + "b9",
       "cashu: invalid public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parsePub(c.hex);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// ---------------------------------------------------------------- scalars

TEST(Scalar, RangeChecks) {
  // Accepted values run from 1 to n - 1, where n is the group order, in exactly 32 bytes. Larger
  // values are refused here and not wrapped round; reduce does that.
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
  } cases[] = {
      {"one", std::string(63, '0') + "1", true},
      {"n - 1", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", true},
      {"zero", std::string(64, '0'), false},
      {"n", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", false},
      {"all ones", std::string(64, 'f'), false},
      {"31 bytes", std::string(62, '1'), false},
      {"33 bytes", std::string(66, '1'), false},
      {"not hex", std::string(63, '0') + "g", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Scalar::fromHex(c.hex).has_value(), c.ok);
  }
}

TEST(Scalar, ReduceModuloOrder) {
  // Subtracting n once is enough, because n is more than half of 2^256: n + 1 becomes 1, and the
  // largest input becomes the 129-bit value in the last row.
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // empty: reduces to zero
  } cases[] = {
      {"zero", std::string(64, '0'), ""},
      {"one", std::string(63, '0') + "1", std::string(63, '0') + "1"},
      {"n - 1 stays", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",
       "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140"},
      {"n is zero", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", ""},
      {"n + 1", "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142", std::string(63, '0') + "1"},
      {"2^256 - 1", std::string(64, 'f'), "000000000000000000000000000000014551231950b75fc4402da1732fc9bebe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 32> in;
    Bytes b = unhex(c.in);
    // Checked before the copy, since a longer input would run past the end of the array.
    ASSERT_EQ(b.size(), 32u);
    std::copy(b.begin(), b.end(), in.begin());
    auto r = Scalar::reduce(in);
    // Zero is not a valid scalar, so an input that reduces to it gives no result.
    if (c.out.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->hex(), c.out);
    }
  }
}

// ---------------------------------------------------------------- DLEQ

TEST(DLEQVectors, ChallengeHash) {
  // auto makes a copy here, so the case stays usable after the loaded document, a temporary, is
  // gone.
  auto c = loadVectors("nut12_dleq.json")["cases"]["hash_e"];
  // The points are hashed in this order, so swapping two arguments would change the challenge.
  Hash32 e = HashE(point(c["R1"].get<std::string>()), point(c["R2"].get<std::string>()),
                   point(c["K"].get<std::string>()), point(c["C_"].get<std::string>()));
  EXPECT_EQ(hexEncode(e.data(), e.size()), c["expected"].get<std::string>());
}

// Adds `base` with one thing changed, as a case that must fail.
template <class Case, class Change>
void addAltered(std::vector<Case>& cases, const Case& base, const char* name, Change change) {
  // Starts from a fresh copy, so each altered case differs from the valid one by its own change
  // and by nothing that an earlier case did.
  Case c = base;
  c.name = name;
  c.valid = false;
  change(c);
  cases.push_back(c);
}

// Every valid proof of the vectors, and each of them with one thing wrong:
// a check that passed any of the altered ones would take a signature made
// with another key (or for another output) for the mint's word.
TEST(DLEQVectors, SignaturesAndProofs) {
  auto v = loadVectors("nut12_dleq.json");
  const auto& cs = v["cases"];
  // A valid point, so point() accepts it and the refusal has to come from the check itself.
  const std::string other = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";  // 2·G

  // Values stay as hex text so that an altered case can hold something that is no scalar at all; e
  // and s are passed to the check as text for the same reason.
  struct Sig {
    const char* name;
    std::string A, B_, C_, e, s;
    bool valid;
  };
  const auto& bs = cs["blind_signature_valid"];
  const auto& dn = cs["deterministic_nonce"];
  // Shortens the reading of vector fields; a field that is not text makes get throw.
  auto str = [](const nlohmann::json& j) { return j.get<std::string>(); };
  const Sig base{"blind signature",
                 str(bs["A"]),
                 str(bs["B_"]),
                 str(bs["signature"]["C_"]),
                 str(bs["signature"]["dleq"]["e"]),
                 str(bs["signature"]["dleq"]["s"]),
                 true};
  std::vector<Sig> sigs = {
      base,
      {"the mint's deterministic nonce", str(dn["A"]), str(dn["B_"]), str(dn["C_"]), str(dn["e"]), str(dn["s"]), true},
  };
  auto altered = [&](const char* name, auto change) { addAltered(sigs, base, name, change); };
  altered("another key", [&](Sig& s) { s.A = other; });
  altered("another output", [&](Sig& s) { s.B_ = other; });
  altered("another signature", [&](Sig& s) { s.C_ = other; });
  // Both halves stay well formed here, so only the arithmetic can reveal the swap.
  altered("e and s swapped", [](Sig& s) { std::swap(s.e, s.s); });
  altered("s of another proof", [&](Sig& s) { s.s = str(dn["s"]); });
  // From here on the text itself is unfit: zero, beyond the order, not hex, or a digit short. The
  // check must answer with a refusal.
  altered("e zero", [](Sig& s) { s.e = std::string(64, '0'); });
  altered("s beyond the group order", [](Sig& s) { s.s = std::string(64, 'f'); });
  altered("e not hex", [](Sig& s) { s.e = "zz" + s.e.substr(2); });
  altered("s short", [](Sig& s) { s.s.pop_back(); });
  for (const auto& c : sigs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bool(VerifyDLEQ(point(c.A), point(c.B_), point(c.C_), c.e, c.s)), c.valid);
  }

  // What a receiver holds is the unblinded signature C, so the blinding factor r has to travel
  // with it: the blinded pair follows from them as Y + r·G and C + r·K.
  struct Received {
    const char* name;
    std::string A, secret, C, e, s, r;
    bool valid;
  };
  const auto& pv = cs["proof_valid"];
  const auto& pd = pv["proof"]["dleq"];
  const Received good{
      "proof",      str(pv["A"]), str(pv["proof"]["secret"]), str(pv["proof"]["C"]), str(pd["e"]), str(pd["s"]),
      str(pd["r"]), true};
  std::vector<Received> received = {good};
  auto alteredProof = [&](const char* name, auto change) { addAltered(received, good, name, change); };
  // The vectors supply this altered value themselves.
  alteredProof("tampered s", [&](Received& r) { r.s = str(v["derived_cases"]["proof_tampered_s"]["s"]); });
  alteredProof("another key", [&](Received& r) { r.A = other; });
  // Picks a letter that differs from the present one, so the secret changes whatever it starts
  // with.
  alteredProof("another secret", [](Received& r) { r.secret[0] = r.secret[0] == 'a' ? 'b' : 'a'; });
  alteredProof("another C", [&](Received& r) { r.C = other; });
  // The number 1 is a valid scalar, so this fails because it is the wrong factor and not because
  // it is malformed.
  alteredProof("another blinding factor", [](Received& r) { r.r = std::string(63, '0') + "1"; });
  // Without r the blinded points cannot be rebuilt, so the proof must be refused and not accepted
  // unchecked.
  alteredProof("no blinding factor", [](Received& r) { r.r.clear(); });
  for (const auto& c : received) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bool(VerifyProofDLEQ(point(c.A), c.secret, point(c.C), c.e, c.s, c.r)), c.valid);
  }
}

}  // namespace
}  // namespace qb::cashu
