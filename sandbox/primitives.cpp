/*
 * Supplies the byte-level helpers that the sealing, sendmail and server code build on: hashing,
 * text encodings, keys, clocks and a JSON depth check. One holder, built on first use, sets up
 * libsodium and the secp256k1 context; random bytes and key operations go through secpContext() so
 * that this setup comes first. Decoders report bad input with an empty optional or an empty string
 * rather than an exception. Apart from that holder the functions share no state.
 */
#include "primitives.h"

#include <secp256k1_extrakeys.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>

namespace sandbox {

namespace {

// sodium_init() must come first because the seed is drawn with libsodium. It returns 1 when the
// library is already initialised, so only a negative result is an error.
struct SecpHolder {
  secp256k1_context* ctx;
  SecpHolder() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium init failed");
    ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    std::uint8_t seed[32];
    randombytes_buf(seed, sizeof seed);
    // Randomising blinds later secret-key computations against side channels; it changes no
    // result.
    if (!secp256k1_context_randomize(ctx, seed)) throw std::runtime_error("secp256k1 randomize failed");
    sodium_memzero(seed, sizeof seed);
  }
};

// Callers must test for -1 before shifting, since a negative nibble would corrupt the byte.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// BIP-173 checksum over the expanded human-readable part and the data.
std::uint32_t bech32Polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    // chk is a 30-bit remainder: its top five bits leave, the rest moves up to admit v, and each
    // bit set in top folds one generator word back in. For "npub" the first value is 3, so chk
    // goes from 1 to (1 << 5) ^ 3 = 35.
    std::uint8_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= gen[i];
    }
  }
  return chk;
}

}  // namespace

const secp256k1_context* secpContext() {
  // A local static is initialised once even when several threads arrive together. If the
  // constructor throws, the next call tries again.
  static SecpHolder holder;
  return holder.ctx;
}

Key32 sha256(std::string_view data) {
  Key32 out;
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

std::string toHex(const std::uint8_t* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::optional<Bytes> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    // One bad digit rejects the whole text; the bytes decoded so far are not returned.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Upper case fails here although fromHex() takes it, so each value has a single accepted spelling.
bool isLowerHex(std::string_view s, std::size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string base64Encode(const Bytes& b) {
  // The length includes the terminating NUL: 3 bytes give 4 characters and a cap of 5.
  const std::size_t cap = sodium_base64_encoded_len(b.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(cap - 1);  // drop the terminating NUL
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  // Four characters yield at most three bytes, and the extra 3 cover an incomplete group: 8
  // characters get room for 9 bytes and need at most 6.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // sodium stops at the first character it does not accept; trailing junk is an error here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

void randomBytes(std::uint8_t* out, std::size_t n) {
  (void)secpContext();  // makes sure libsodium is initialised
  randombytes_buf(out, n);
}

std::string randomHex(std::size_t bytes) {
  Bytes b(bytes);
  randomBytes(b.data(), b.size());
  return toHex(b);
}

Keypair newKeypair() {
  Keypair kp;
  secp256k1_keypair pair;
  // Zero and values at or above the curve order are not valid secret keys, so draw again until one
  // is accepted.
  do {
    randomBytes(kp.secret.data(), kp.secret.size());
  } while (!secp256k1_keypair_create(secpContext(), &pair, kp.secret.data()));
  secp256k1_xonly_pubkey xonly;
  if (!secp256k1_keypair_xonly_pub(secpContext(), &xonly, nullptr, &pair))
    std::abort();  // cannot fail for a valid keypair
  Key32 pub;
  secp256k1_xonly_pubkey_serialize(secpContext(), pub.data(), &xonly);
  kp.pubkey_hex = toHex(pub);
  // pair holds the secret as well. The copy in kp.secret is the caller's to wipe, as
  // Sealer::forRecipient() does.
  sodium_memzero(&pair, sizeof pair);
  return kp;
}

std::string npubFromHex(std::string_view pubkey_hex) {
  auto raw = fromHex(pubkey_hex);
  if (!raw || raw->size() != 32) return {};
  std::vector<std::uint8_t> data;  // 8-bit groups regrouped into 5-bit ones, zero padded
  int acc = 0, bits = 0;
  for (std::uint8_t byte : *raw) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      data.push_back((acc >> bits) & 31);
    }
  }
  // 32 bytes are 256 bits: 51 full groups and one bit over, which four zero bits fill up to a 52nd
  // group.
  if (bits > 0) data.push_back((acc << (5 - bits)) & 31);
  const std::string hrp = "npub";
  std::vector<std::uint8_t> values;
  // The checksum covers the prefix as the high bits of each letter, a zero, then the low five
  // bits: 'n' (110) contributes 3 and 14.
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c) >> 5);
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c) & 31);
  values.insert(values.end(), data.begin(), data.end());
  // Six zero groups hold the checksum's place while the remainder is computed.
  values.insert(values.end(), 6, 0);
  const std::uint32_t mod = bech32Polymod(values) ^ 1;
  static constexpr char charset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  std::string out = hrp + "1";
  for (std::uint8_t v : data) out.push_back(charset[v]);
  // The most significant group goes first: i = 0 shifts by 25, i = 5 by 0.
  for (int i = 0; i < 6; ++i) out.push_back(charset[(mod >> (5 * (5 - i))) & 31]);
  return out;
}

std::string hexFromNpub(std::string_view npub) {
  // 5 + 52 data characters + 6 checksum characters.
  if (npub.size() != 63 || !npub.starts_with("npub1")) return {};
  static constexpr std::string_view charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  Bytes raw;
  int acc = 0, bits = 0;
  for (char c : npub.substr(5, 52)) {
    const std::size_t v = charset.find(c);
    if (v == std::string_view::npos) return {};
    // At most 7 bits are left over from the last round and 5 are added, so 12 bits are enough.
    acc = ((acc << 5) | static_cast<int>(v)) & 0xfff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      raw.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (raw.size() != 32) return {};
  // Encoding again checks the checksum and the zero padding in one go.
  const std::string hex = toHex(raw);
  return npubFromHex(hex) == npub ? hex : std::string();
}

int leadingZeroBits(const Key32& id) {
  int bits = 0;
  for (std::uint8_t b : id) {
    if (b == 0) {
      bits += 8;
      continue;
    }
    // The first non-zero byte adds its own leading zeros and ends the count: 00 1f gives 8 + 3 =
    // 11.
    for (int i = 7; i >= 0 && !((b >> i) & 1); --i) ++bits;
    break;
  }
  return bits;
}

std::optional<std::string> percentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: in "a%4" i is 1 and i + 2 equals the size, so the text is
      // refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
      // Decoded output is not scanned again, so "%2541" becomes "%41" and not "A".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t nowSeconds() { return nowMicros() / 1000000; }

std::string rfc3339(std::int64_t unix_micros) {
  std::time_t secs = static_cast<std::time_t>(unix_micros / 1000000);
  long micros = static_cast<long>(unix_micros % 1000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. Borrowing a
  // second mends that: -1 becomes second -1 plus 999999 microseconds.
  if (micros < 0) {
    micros += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // With a non-zero value some digit stops the trimming before it reaches the dot: 250000 becomes
  // ".25".
  if (micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06ld", micros);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::string rfc5322Date(std::int64_t unix_seconds) {
  std::time_t secs = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Fixed tables keep the names English; strftime would take them from the locale.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Brackets are counted, not matched, so malformed text is left for the parser to reject. A depth
// equal to limit still passes.
bool jsonNestsDeeper(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace sandbox
