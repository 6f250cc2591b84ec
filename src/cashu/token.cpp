/*
 * Reads and writes ecash tokens in two text forms and one raw byte form. Encoding runs validate
 * first, then builds CBOR with toCbor or JSON from a V3Token, and adds the prefix, with base64url
 * for text. Decoding picks fromCbor or fromJson by the prefix and runs validate last, so both
 * directions enforce the same rules. CborReader yields Items that view the input bytes, and member
 * and need pull typed fields out of them by key. ResolveKeysetIDs is a separate step that replaces
 * shortened keyset ids once the mint's list is at hand.
 */
#include "cashu/token.h"

#include <algorithm>
#include <array>
#include <limits>

namespace qb::cashu {

namespace {

Error tokenError(std::string_view what) { return Error("cashu: token: " + std::string(what)); }

// ------------------------------------------------------------------ CBOR
//
// Just enough CBOR (RFC 8949) for tokens. The reader builds a small tree of
// items that point into the input. It takes definite lengths only (token
// writers use nothing else), checks every length against the input left
// before it reserves anything, and stops at kMaxTokenNesting levels, so
// outside data cannot make it recurse deeper or allocate more than the input
// can describe.

enum class Major : std::uint8_t { Uint = 0, Nint = 1, Bytes = 2, Text = 3, Array = 4, Map = 5, Tag = 6, Simple = 7 };

// For a map, value counts the pairs while items holds twice as many entries. str is valid only as
// long as the input buffer, so whatever goes into a Token has to be copied out.
struct Item {
  Major major = Major::Uint;
  std::uint64_t value = 0;  // integer, length, or simple value
  std::string_view str;     // bytes or text, into the input
  std::vector<Item> items;  // array elements; map keys and values alternate
};

// Text strings must be UTF-8; a token's texts also travel as JSON.
bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s);
    // A bad byte decodes as U+FFFD with length 1. A real U+FFFD in the text takes three bytes, so
    // the length tells the two apart.
    if (r.cp == 0xFFFD && r.len == 1) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

// Recursive reader over one buffer. pos_ never passes the end of in_, because each advance is
// checked against left() first; left() relies on this, as its subtraction would otherwise wrap.
class CborReader {
 public:
  explicit CborReader(std::span<const std::uint8_t> in) : in_(in) {}

  Result<Item> readAll() {
    auto item = read(0);
    if (!item) return item;
    // A token is exactly one item, so trailing bytes are an error rather than ignored.
    if (pos_ != in_.size()) return fail(tokenError("bytes left after the CBOR item"));
    return item;
  }

 private:
  std::size_t left() const { return in_.size() - pos_; }

  // Decodes the argument that follows an item's head: the integer, the length or the element
  // count, depending on the major type. Values of info below 24 are the argument itself and take
  // no further bytes.
  Result<std::uint64_t> argument(std::uint8_t info) {
    if (info < 24) return info;
    int n = 0;
    switch (info) {
      case 24: n = 1; break;
      case 25: n = 2; break;
      case 26: n = 4; break;
      case 27: n = 8; break;
      // Reached for info 28 to 31; 31 marks an indefinite length.
      default: return fail(tokenError("CBOR item of indefinite or reserved length"));
    }
    if (left() < static_cast<std::size_t>(n)) return fail(tokenError("CBOR input ends inside an item"));
    std::uint64_t v = 0;
    // Big-endian: after head 0x19 (info 25, two bytes) the bytes 01 F4 give 0x01F4, which is 500.
    for (int i = 0; i < n; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }

  Result<Item> read(int depth) {
    // The root is read at depth 0, so kMaxTokenNesting levels pass and the next one fails before
    // any of its bytes are read.
    if (depth >= kMaxTokenNesting) return fail(tokenError("CBOR nested too deeply"));
    if (left() == 0) return fail(tokenError("CBOR input ends early"));
    const std::uint8_t head = in_[pos_++];
    Item item;
    // The top three bits are the type and the low five the info: 0xA2 is a map (5) with info 2, so
    // two pairs follow.
    item.major = static_cast<Major>(head >> 5);
    const std::uint8_t info = head & 0x1f;
    if (item.major == Major::Simple) {
      // false, true, null, undefined, and floats (kept as bits: only skipped).
      if (info < 20 || info == 24 || info > 27) return fail(tokenError("CBOR simple value not supported"));
    }
    auto arg = argument(info);
    if (!arg) return std::unexpected(arg.error());
    item.value = *arg;
    switch (item.major) {
      case Major::Uint:
      // value keeps the raw argument n, which in CBOR stands for -1 - n. An amount cannot be read
      // from it by mistake, since need compares the major type.
      case Major::Nint:
      case Major::Simple: return item;
      case Major::Tag: return fail(tokenError("CBOR tags not supported"));
      case Major::Bytes:
      case Major::Text: {
        // Compared as 64-bit numbers before pos_ moves, so a huge length cannot wrap the position.
        if (item.value > left()) return fail(tokenError("CBOR string longer than the input"));
        item.str = std::string_view(reinterpret_cast<const char*>(in_.data() + pos_), item.value);
        pos_ += item.value;
        if (item.major == Major::Text && !validUtf8(item.str)) return fail(tokenError("CBOR text is not UTF-8"));
        return item;
      }
      case Major::Array:
      case Major::Map: {
        // Every item takes at least one byte.
        const std::uint64_t per = item.major == Major::Map ? 2 : 1;
        // Dividing left() avoids the overflow that value * per could have. With 5 bytes left a map
        // may claim at most 2 pairs; a claim of 3 fails before the reserve below.
        if (item.value > left() / per) return fail(tokenError("CBOR container longer than the input"));
        const std::size_t n = item.value * per;
        item.items.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          auto child = read(depth + 1);
          if (!child) return child;
          item.items.push_back(std::move(*child));
        }
        return item;
      }
    }
    // The eight values of the three type bits all return inside the switch; this line only closes
    // the function.
    return fail(tokenError("CBOR item not supported"));
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Appends items to a buffer in call order. array and map write only the head, so the caller must
// follow with exactly n elements, or n keys each with its value; nothing here checks the count.
class CborWriter {
 public:
  // Writes the type and argument in the shortest form. A Uint of 500 is above 0xff, so n is 2 and
  // the bytes are 19 01 F4; a Text length of 3 fits into the head as 0x63.
  void head(Major m, std::uint64_t v) {
    const auto mb = static_cast<std::uint8_t>(static_cast<std::uint8_t>(m) << 5);
    if (v < 24) {
      out_.push_back(mb | static_cast<std::uint8_t>(v));
      return;
    }
    int n = v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffffu ? 4 : 8;
    out_.push_back(mb | static_cast<std::uint8_t>(n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27));
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void uint(std::uint64_t v) { head(Major::Uint, v); }
  void text(std::string_view s) {
    head(Major::Text, s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void bytes(const Bytes& b) {
    head(Major::Bytes, b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void array(std::size_t n) { head(Major::Array, n); }
  void map(std::size_t n) { head(Major::Map, n); }
  // Moves the buffer out, so this has to be the last call on a writer.
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// ------------------------------------------------------------ version 4

// Looks a text key up in a map item; a key given twice is an error, since
// two readers could then see two different tokens.
Result<const Item*> member(const Item& map, std::string_view key) {
  // A missing key is a success holding nullptr; the error case is kept for a repeated key. The
  // scan therefore goes on to the end after a match. Keys that are not text are passed over.
  const Item* found = nullptr;
  for (std::size_t i = 0; i + 1 < map.items.size(); i += 2) {
    const Item& k = map.items[i];
    if (k.major == Major::Text && k.str == key) {
      if (found) return fail(tokenError("CBOR key \"" + std::string(key) + "\" given twice"));
      found = &map.items[i + 1];
    }
  }
  return found;
}

// Fetches one field and hands it to fn only when it is present and of type want, so fn can use
// str, value or items without checking. An absent optional field leaves the target as it was. A
// present one of the wrong type fails even when optional, so a CBOR null does not count as absent.
template <class Fn>
Status need(const Item& map, std::string_view key, Major want, bool required, Fn fn) {
  auto m = member(map, key);
  if (!m) return std::unexpected(m.error());
  if (!*m) {
    if (required) return fail(tokenError("\"" + std::string(key) + "\" missing"));
    return ok();
  }
  if ((*m)->major != want) return fail(tokenError("\"" + std::string(key) + "\" has the wrong type"));
  return fn(**m);
}

std::string hexOf(std::string_view raw) { return hexEncode(raw); }

// Converts the raw byte strings to the hex text that the records use. Without "r", out.R stays
// empty, which toCbor in turn takes as the sign to leave the key out.
Status readDLEQ(const Item& d, TokenDLEQ& out) {
  if (d.major != Major::Map) return fail(tokenError("\"d\" has the wrong type"));
  auto bytesTo = [](std::string& field) {
    return [&field](const Item& v) -> Status {
      field = hexOf(v.str);
      return ok();
    };
  };
  if (auto s = need(d, "e", Major::Bytes, true, bytesTo(out.E)); !s) return s;
  if (auto s = need(d, "s", Major::Bytes, true, bytesTo(out.S)); !s) return s;
  return need(d, "r", Major::Bytes, false, bytesTo(out.R));
}

// A proof map carries no keyset id of its own in this form; id comes from the entry that encloses
// it and is copied into each proof.
Status readProofV4(const Item& p, const std::string& id, TokenProof& out) {
  if (p.major != Major::Map) return fail(tokenError("a proof is not a map"));
  out.ID = id;
  if (auto s = need(p, "a", Major::Uint, true,
                    [&](const Item& v) {
                      out.Amount = v.value;
                      return ok();
                    });
      !s)
    return s;
  if (auto s = need(p, "s", Major::Text, true,
                    [&](const Item& v) {
                      out.Secret = std::string(v.str);
                      return ok();
                    });
      !s)
    return s;
  if (auto s = need(p, "c", Major::Bytes, true,
                    [&](const Item& v) {
                      out.C = hexOf(v.str);
                      return ok();
                    });
      !s)
    return s;
  if (auto s = need(p, "d", Major::Map, false,
                    [&](const Item& v) {
                      // The optional must hold a value before readDLEQ can fill it through a
                      // reference.
                      out.DLEQ.emplace();
                      return readDLEQ(v, *out.DLEQ);
                    });
      !s)
    return s;
  return need(p, "w", Major::Text, false, [&](const Item& v) {
    out.Witness = std::string(v.str);
    return ok();
  });
}

// Fields are looked up by name, so the order of keys in the input does not matter. The nested
// keyset entries are flattened into the one list t.Proofs, in input order.
Result<Token> fromCbor(std::span<const std::uint8_t> cbor) {
  auto root = CborReader(cbor).readAll();
  if (!root) return std::unexpected(root.error());
  if (root->major != Major::Map) return fail(tokenError("CBOR token is not a map"));
  Token t;
  t.Unit.clear();
  auto text = [](std::string& field) {
    return [&field](const Item& v) -> Status {
      field = std::string(v.str);
      return ok();
    };
  };
  auto mint = [&t](const Item& v) -> Status {
    t.Mint = MintUrl(v.str);
    return ok();
  };
  if (auto s = need(*root, "m", Major::Text, true, mint); !s) return std::unexpected(s.error());
  if (auto s = need(*root, "u", Major::Text, true, text(t.Unit)); !s) return std::unexpected(s.error());
  if (auto s = need(*root, "d", Major::Text, false, text(t.Memo)); !s) return std::unexpected(s.error());
  auto entries = [&](const Item& list) -> Status {
    for (const Item& e : list.items) {
      if (e.major != Major::Map) return fail(tokenError("a keyset entry is not a map"));
      std::string id;
      // The id has to be read before "p", because the proofs lambda below copies it into each
      // proof.
      if (auto s = need(e, "i", Major::Bytes, true,
                        [&](const Item& v) {
                          id = hexOf(v.str);
                          return ok();
                        });
          !s)
        return s;
      auto proofs = [&](const Item& pl) -> Status {
        for (const Item& p : pl.items) {
          TokenProof tp;
          if (auto s = readProofV4(p, id, tp); !s) return s;
          t.Proofs.push_back(std::move(tp));
        }
        return ok();
      };
      if (auto s = need(e, "p", Major::Array, true, proofs); !s) return s;
    }
    return ok();
  };
  if (auto s = need(*root, "t", Major::Array, true, entries); !s) return std::unexpected(s.error());
  // "u" must be present but may be empty, and an empty unit means sat, as it does in fromJson.
  if (t.Unit.empty()) t.Unit = "sat";
  return t;
}

// The error names the field but not its value, so token contents do not end up in messages.
Result<Bytes> hexField(std::string_view value, std::string_view what) {
  auto b = hexDecode(value);
  if (!b) return fail(tokenError(std::string(what) + " is not hex"));
  return b;
}

// Inverse of fromCbor. The groups hold pointers into t.Proofs, so t must stay unchanged until the
// writing is done. Proofs of one keyset end up together, so a token that mixes keysets can come
// back with its proofs in another order.
Result<Bytes> toCbor(const Token& t) {
  // Proofs grouped by keyset id (as bytes, so letter case does not split a
  // group), the groups in order of first appearance.
  std::vector<std::pair<Bytes, std::vector<const TokenProof*>>> groups;
  for (const auto& p : t.Proofs) {
    auto idb = hexField(p.ID, "keyset id");
    if (!idb) return std::unexpected(idb.error());
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == *idb; });
    if (g == groups.end()) {
      groups.push_back({std::move(*idb), {}});
      // push_back may move the vector's storage, so g is set again to the new last element.
      g = groups.end() - 1;
    }
    g->second.push_back(&p);
  }
  CborWriter w;
  // The key order of the reference vectors: t, d, m, u.
  w.map(t.Memo.empty() ? 3 : 4);
  w.text("t");
  w.array(groups.size());
  for (const auto& [idb, proofs] : groups) {
    w.map(2);
    w.text("i");
    w.bytes(idb);
    w.text("p");
    w.array(proofs.size());
    for (const TokenProof* p : proofs) {
      auto c = hexField(p->C, "C");
      if (!c) return std::unexpected(c.error());
      // The count must match the keys written below: a, s and c, plus d and w under the same
      // conditions as their blocks. A proof with a DLEQ and no witness gives 4.
      w.map(3 + (p->DLEQ ? 1 : 0) + (p->Witness.empty() ? 0 : 1));
      w.text("a");
      w.uint(p->Amount);
      w.text("s");
      w.text(p->Secret);
      w.text("c");
      w.bytes(*c);
      if (p->DLEQ) {
        const bool with_r = !p->DLEQ->R.empty();
        w.text("d");
        w.map(with_r ? 3 : 2);
        for (auto [key, value] :
             {std::pair<const char*, const std::string*>{"e", &p->DLEQ->E}, {"s", &p->DLEQ->S}, {"r", &p->DLEQ->R}}) {
          // Only "r" may be left out, in step with the map size of 2 or 3 chosen above.
          if (value->empty() && key[0] == 'r') continue;
          auto b = hexField(*value, "DLEQ value");
          if (!b) return std::unexpected(b.error());
          w.text(key);
          w.bytes(*b);
        }
      }
      if (!p->Witness.empty()) {
        w.text("w");
        w.text(p->Witness);
      }
    }
  }
  if (!t.Memo.empty()) {
    w.text("d");
    w.text(t.Memo);
  }
  w.text("m");
  w.text(t.Mint);
  w.text("u");
  w.text(t.Unit.empty() ? "sat" : t.Unit);
  return w.take();
}

// ------------------------------------------------------------ version 3

struct V3Entry {
  MintUrl Mint;
  std::vector<TokenProof> Proofs;
  static constexpr auto json_fields() {
    return std::tuple{json::field("mint", &V3Entry::Mint), json::field("proofs", &V3Entry::Proofs)};
  }
};

// The JSON shape of version 3. It can list several mints, which a Token cannot, so fromJson merges
// the entries and EncodeToken writes just one.
struct V3Token {
  std::vector<V3Entry> Token;
  std::string Unit;
  std::string Memo;
  static constexpr auto json_fields() {
    return std::tuple{json::field("token", &V3Token::Token), json::field("unit", &V3Token::Unit, json::Omit::Empty),
                      json::field("memo", &V3Token::Memo, json::Omit::Empty)};
  }
};

// The JSON parser keeps its own stack, but the tree it builds is freed
// recursively; refuse deep nesting before parsing.
bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  // Brackets inside strings are skipped, since a secret may itself be JSON text. An escaped quote
  // must not end the string, which is what escaped keeps track of.
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      // With a limit of 2, "[[1]]" passes and "[[[" fails at its third bracket. Mismatched
      // brackets are left for the parser to refuse.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

Result<Token> fromJson(std::string_view text) {
  if (!nestingWithin(text, kMaxTokenNesting)) return fail(tokenError("JSON nested too deeply"));
  auto v = json::parse(text);
  // The parser's message quotes the text around the fault, which may be a
  // secret: say only that it is not JSON.
  if (!v) return fail(tokenError("not valid JSON"));
  if (!v->is_object()) return fail(tokenError("JSON token is not an object"));
  V3Token raw;
  if (auto s = json::decodeValue(*v, raw); !s) return fail(Error::wrap("cashu: token: ", s.error()));
  Token t;
  t.Unit = raw.Unit.empty() ? "sat" : raw.Unit;
  t.Memo = raw.Memo;
  for (auto& e : raw.Token) {
    if (t.Mint.empty()) t.Mint = e.Mint;
    else if (e.Mint != t.Mint) return fail(tokenError("proofs of several mints in one token are not supported"));
    // e belongs to the local raw, so its proofs can be moved out instead of copied.
    for (auto& p : e.Proofs) t.Proofs.push_back(std::move(p));
  }
  return t;
}

// The rules shared by every encoder and decoder here: a mint, at least one proof, no proof without
// id, secret or C, and a total that fits 64 bits. It does not check that C is a point or that the
// mint knows the keyset.
Status validate(const Token& t) {
  if (t.Mint.empty()) return fail(tokenError("no mint"));
  if (t.Proofs.empty()) return fail(tokenError("no proofs"));
  std::uint64_t sum = 0;
  for (const auto& p : t.Proofs) {
    if (p.ID.empty() || p.Secret.empty() || p.C.empty())
      return fail(tokenError("a proof lacks its keyset id, secret or C"));
    // Tests the room left before adding, as the sum itself would wrap: with sum 5 below the
    // maximum, an amount of 6 is refused.
    if (p.Amount > std::numeric_limits<std::uint64_t>::max() - sum)
      return fail(tokenError("amounts add up beyond 64 bits"));
    sum += p.Amount;
  }
  return ok();
}

std::string_view trimAscii(std::string_view s) {
  // A fixed list does not depend on the locale and, unlike std::isspace, is defined for negative
  // char values.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Takes both the URL and the standard alphabet, so '-' and '+' both give 62, and '_' and '/' both
// give 63. -1 marks any other character, '=' included; padding has to be stripped beforehand.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

}  // namespace

// Adds without an overflow check. The total is exact for a token that passed validate; for one
// filled in by hand it may wrap.
std::uint64_t Token::Amount() const {
  std::uint64_t sum = 0;
  for (const auto& p : Proofs) sum += p.Amount;
  return sum;
}

std::vector<Proof> Token::proofs() const {
  std::vector<Proof> out;
  out.reserve(Proofs.size());
  for (const auto& p : Proofs) out.push_back(p.proof());
  return out;
}

// Writes no '=' padding, which base64UrlDecode accepts.
std::string base64UrlEncode(std::span<const std::uint8_t> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One byte left gives two characters and two bytes give three, with the unused low bits zero.
  // The byte 0x41 becomes 0x410000, whose top two groups are both 16, so the text is "QQ".
  if (const std::size_t rest = data.size() - i; rest > 0) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// Padding may be missing, but if present it must be complete: "QQ" and "QQ==" both decode to 0x41,
// while "QQ=" is refused.
Result<Bytes> base64UrlDecode(std::string_view text) {
  std::size_t pad = 0;
  while (!text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++pad;
  }
  // A remainder of 1 would leave a single character of 6 bits, too few for a byte, so no valid
  // text has that length.
  if (pad > 2 || (pad > 0 && (text.size() + pad) % 4 != 0) || text.size() % 4 == 1) {
    return fail(tokenError("bad base64 length or padding"));
  }
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64Value(c);
    if (v < 0) return fail(tokenError("character outside the base64 alphabet"));
    // Old bits shift out at the top of acc without harm, since only the lowest bits are still
    // needed. For "QQ" acc reaches 16 * 64 + 16 = 1040 with 12 bits held; shifting right by the 4
    // left over gives 65.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

Result<std::string> EncodeToken(const Token& t, TokenVersion version) {
  if (auto s = validate(t); !s) return std::unexpected(s.error());
  if (version == TokenVersion::V4) {
    auto cbor = toCbor(t);
    if (!cbor) return std::unexpected(cbor.error());
    return std::string(kTokenPrefixV4) + base64UrlEncode(*cbor);
  }
  V3Token raw;
  // A Token has one mint, so a single entry holds all its proofs. Their keyset ids stay on the
  // proofs, and no grouping takes place as it does in toCbor.
  raw.Token.push_back({t.Mint, t.Proofs});
  raw.Unit = t.Unit;
  raw.Memo = t.Memo;
  const std::string text = json::encode(raw);
  return std::string(kTokenPrefixV3) +
         base64UrlEncode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Accepts surrounding white space and a leading "cashu:", as in "cashu:cashuB...". The size limit
// applies after trimming but before any decoding, so it bounds the work done on the input.
Result<Token> DecodeToken(std::string_view text) {
  text = trimAscii(text);
  if (text.size() > kMaxTokenText)
    return fail(tokenError("longer than " + std::to_string(kMaxTokenText) + " characters"));
  if (text.starts_with("cashu:")) text.remove_prefix(6);
  const bool v3 = text.starts_with(kTokenPrefixV3), v4 = text.starts_with(kTokenPrefixV4);
  if (!v3 && !v4) return fail(tokenError("does not begin with \"cashuA\" or \"cashuB\""));
  // Both prefixes have the same length, so the version 3 size serves for either.
  auto raw = base64UrlDecode(text.substr(kTokenPrefixV3.size()));
  if (!raw) return std::unexpected(raw.error());
  // The parsers only view raw, which ends with this function; the Token they return owns copies of
  // its strings.
  auto t = v4 ? fromCbor(*raw) : fromJson(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!t) return t;
  if (auto s = validate(*t); !s) return std::unexpected(s.error());
  return t;
}

// The same CBOR as the version 4 text, put after a byte prefix without base64. There is no raw
// form for version 3.
Result<Bytes> EncodeTokenRaw(const Token& t) {
  if (auto s = validate(t); !s) return std::unexpected(s.error());
  auto cbor = toCbor(t);
  if (!cbor) return cbor;
  Bytes out(kTokenRawPrefixV4.begin(), kTokenRawPrefixV4.end());
  out.insert(out.end(), cbor->begin(), cbor->end());
  return out;
}

Result<Token> DecodeTokenRaw(std::span<const std::uint8_t> raw) {
  if (raw.size() > kMaxTokenText) return fail(tokenError("longer than " + std::to_string(kMaxTokenText) + " bytes"));
  // The size is tested first, because std::equal reads as many bytes from raw as the prefix has.
  if (raw.size() < kTokenRawPrefixV4.size() ||
      !std::equal(kTokenRawPrefixV4.begin(), kTokenRawPrefixV4.end(), raw.begin())) {
    return fail(tokenError("does not begin with \"crawB\""));
  }
  auto t = fromCbor(raw.subspan(kTokenRawPrefixV4.size()));
  if (!t) return t;
  if (auto s = validate(*t); !s) return std::unexpected(s.error());
  return t;
}

// Tries a full match first, then a unique prefix, both without regard to ASCII letter case. The
// result is spelled as in mint_ids, not as in the token. The full match goes first so that an id
// that also begins a longer one still resolves to itself.
Result<std::string> ResolveKeysetID(std::string_view id, const std::vector<std::string>& mint_ids) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  };
  const std::string want = lower(id);
  for (const auto& m : mint_ids) {
    if (lower(m) == want) return m;
  }
  // Shorter than 8 bytes would match by chance far too easily.
  const std::string* found = nullptr;
  // The ids are hex, so 16 characters are 8 bytes.
  if (want.size() >= 16) {
    for (const auto& m : mint_ids) {
      if (lower(m).starts_with(want)) {
        // The search goes on after the first hit in order to notice a second; picking either one
        // would be a guess.
        if (found) return fail(Error("cashu: keyset id " + quote(id) + " matches several keysets of the mint"));
        found = &m;
      }
    }
  }
  if (!found) return fail(Error("cashu: keyset id " + quote(id) + " is not a keyset of the mint"));
  return *found;
}

// Rewrites the ids in place, one proof at a time. On failure the proofs before the failing one
// already have their full ids. Running it again does no harm, since a full id matches itself.
Status ResolveKeysetIDs(Token& t, const std::vector<std::string>& mint_ids) {
  for (auto& p : t.Proofs) {
    auto full = ResolveKeysetID(p.ID, mint_ids);
    if (!full) return std::unexpected(full.error());
    p.ID = *full;
  }
  return ok();
}

}  // namespace qb::cashu
