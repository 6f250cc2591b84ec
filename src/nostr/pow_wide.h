// The body of the wide proof-of-work kernels, one nonce per 32-bit lane. It
// is written once over a vector type V and included by each kernel's file
// after that file has switched on its instruction set, so every function
// here is compiled for that set only; V gives the operations:
//   T, kLanes, set1, add, orr, xor3 (a^b^c), ch (e?f:g), maj, ror<n>, shr<n>,
//   shl<n>, mullo, srl(x, n) and sll(x, n) (by a run-time count, 0 past 31),
//   lanesFrom(low, step) (low + j*step in lane j), store.
// Include it inside an unnamed namespace: the instantiations differ per file.
#include "nostr/pow_lanes.h"

template <class V>
struct WideKernel {
  using T = typename V::T;

  static T bsig0(T x) { return V::xor3(V::template ror<2>(x), V::template ror<13>(x), V::template ror<22>(x)); }
  static T bsig1(T x) { return V::xor3(V::template ror<6>(x), V::template ror<11>(x), V::template ror<25>(x)); }
  static T ssig0(T x) { return V::xor3(V::template ror<7>(x), V::template ror<18>(x), V::template shr<3>(x)); }
  static T ssig1(T x) { return V::xor3(V::template ror<17>(x), V::template ror<19>(x), V::template shr<10>(x)); }

  // The four digits of each lane's value as one big-endian word of ASCII.
  static T digitsWord(std::uint32_t low, std::uint32_t step) {
    const T v = V::lanesFrom(low, step);
    // Divisions by 100 and 10 as multiply and shift, exact in these ranges.
    const T hi = V::template shr<19>(V::mullo(v, V::set1(5243)));  // v / 100, v < 10000
    const T lo = V::add(v, V::mullo(hi, V::set1(static_cast<std::uint32_t>(-100))));
    return V::orr(V::orr(V::template shl<16>(digitPair(hi)), digitPair(lo)), V::set1(0x30303030));
  }

  // x < 100: its tens << 8 | its ones.
  static T digitPair(T x) {
    const T tens = V::template shr<11>(V::mullo(x, V::set1(205)));
    const T ones = V::add(x, V::mullo(tens, V::set1(static_cast<std::uint32_t>(-10))));
    return V::orr(V::template shl<8>(tens), ones);
  }

#define QB_WIDE_ROUND(a, b, c, d, e, f, g, h, kw)                                  \
  do {                                                                            \
    const T t1_ = V::add(V::add(h, bsig1(e)), V::add(V::ch(e, f, g), (kw)));      \
    d = V::add(d, t1_);                                                           \
    h = V::add(t1_, V::add(bsig0(a), V::maj(a, b, c)));                           \
  } while (0)

#define QB_WIDE_ROUNDS8(t, KW)                                \
  QB_WIDE_ROUND(x0, x1, x2, x3, x4, x5, x6, x7, KW((t) + 0)); \
  QB_WIDE_ROUND(x7, x0, x1, x2, x3, x4, x5, x6, KW((t) + 1)); \
  QB_WIDE_ROUND(x6, x7, x0, x1, x2, x3, x4, x5, KW((t) + 2)); \
  QB_WIDE_ROUND(x5, x6, x7, x0, x1, x2, x3, x4, KW((t) + 3)); \
  QB_WIDE_ROUND(x4, x5, x6, x7, x0, x1, x2, x3, KW((t) + 4)); \
  QB_WIDE_ROUND(x3, x4, x5, x6, x7, x0, x1, x2, KW((t) + 5)); \
  QB_WIDE_ROUND(x2, x3, x4, x5, x6, x7, x0, x1, KW((t) + 6)); \
  QB_WIDE_ROUND(x1, x2, x3, x4, x5, x6, x7, x0, KW((t) + 7))

  // One block whose first sixteen schedule words are w[0..15], rounds
  // `skip`..63 on top of the working variables `work` (a..h as they stand
  // after round skip-1), added into `chain`.
  static void block(T (&w)[64], int skip, const T (&work)[8], T (&chain)[8]) {
#pragma GCC unroll 48
    for (int t = 16; t < 64; ++t)
      w[t] = V::add(V::add(ssig1(w[t - 2]), w[t - 7]), V::add(ssig0(w[t - 15]), w[t - 16]));
    // Round t names the variables rotated by t; enter with that rotation.
    T x0 = work[skip & 7], x1 = work[(skip + 1) & 7], x2 = work[(skip + 2) & 7], x3 = work[(skip + 3) & 7],
      x4 = work[(skip + 4) & 7], x5 = work[(skip + 5) & 7], x6 = work[(skip + 6) & 7], x7 = work[(skip + 7) & 7];
#define QB_WIDE_KW(t) V::add(w[t], V::set1(kSha256RoundConstants[t]))
    // Entered at round `skip`; the case labels fall through to round 63.
    switch (skip) {
      case 0: QB_WIDE_ROUND(x0, x1, x2, x3, x4, x5, x6, x7, QB_WIDE_KW(0)); [[fallthrough]];
      case 1: QB_WIDE_ROUND(x7, x0, x1, x2, x3, x4, x5, x6, QB_WIDE_KW(1)); [[fallthrough]];
      case 2: QB_WIDE_ROUND(x6, x7, x0, x1, x2, x3, x4, x5, QB_WIDE_KW(2)); [[fallthrough]];
      case 3: QB_WIDE_ROUND(x5, x6, x7, x0, x1, x2, x3, x4, QB_WIDE_KW(3)); [[fallthrough]];
      case 4: QB_WIDE_ROUND(x4, x5, x6, x7, x0, x1, x2, x3, QB_WIDE_KW(4)); [[fallthrough]];
      case 5: QB_WIDE_ROUND(x3, x4, x5, x6, x7, x0, x1, x2, QB_WIDE_KW(5)); [[fallthrough]];
      case 6: QB_WIDE_ROUND(x2, x3, x4, x5, x6, x7, x0, x1, QB_WIDE_KW(6)); [[fallthrough]];
      case 7: QB_WIDE_ROUND(x1, x2, x3, x4, x5, x6, x7, x0, QB_WIDE_KW(7)); [[fallthrough]];
      case 8: QB_WIDE_ROUND(x0, x1, x2, x3, x4, x5, x6, x7, QB_WIDE_KW(8)); [[fallthrough]];
      case 9: QB_WIDE_ROUND(x7, x0, x1, x2, x3, x4, x5, x6, QB_WIDE_KW(9)); [[fallthrough]];
      case 10: QB_WIDE_ROUND(x6, x7, x0, x1, x2, x3, x4, x5, QB_WIDE_KW(10)); [[fallthrough]];
      case 11: QB_WIDE_ROUND(x5, x6, x7, x0, x1, x2, x3, x4, QB_WIDE_KW(11)); [[fallthrough]];
      case 12: QB_WIDE_ROUND(x4, x5, x6, x7, x0, x1, x2, x3, QB_WIDE_KW(12)); [[fallthrough]];
      case 13: QB_WIDE_ROUND(x3, x4, x5, x6, x7, x0, x1, x2, QB_WIDE_KW(13)); [[fallthrough]];
      case 14: QB_WIDE_ROUND(x2, x3, x4, x5, x6, x7, x0, x1, QB_WIDE_KW(14)); [[fallthrough]];
      case 15: QB_WIDE_ROUND(x1, x2, x3, x4, x5, x6, x7, x0, QB_WIDE_KW(15)); [[fallthrough]];
      default: break;
    }
    for (int t = 16; t < 64; t += 8) { QB_WIDE_ROUNDS8(t, QB_WIDE_KW); }
#undef QB_WIDE_KW
    addInto(chain, x0, x1, x2, x3, x4, x5, x6, x7);
  }

  // One block the same in every lane, given as its schedule with constants.
  static void constantBlock(const std::uint32_t* wk, T (&chain)[8]) {
    T x0 = chain[0], x1 = chain[1], x2 = chain[2], x3 = chain[3], x4 = chain[4], x5 = chain[5], x6 = chain[6],
      x7 = chain[7];
#define QB_WIDE_KW(t) V::set1(wk[t])
    for (int t = 0; t < 64; t += 8) { QB_WIDE_ROUNDS8(t, QB_WIDE_KW); }
#undef QB_WIDE_KW
    addInto(chain, x0, x1, x2, x3, x4, x5, x6, x7);
  }

#undef QB_WIDE_ROUNDS8
#undef QB_WIDE_ROUND

  static void addInto(T (&chain)[8], T a, T b, T c, T d, T e, T f, T g, T h) {
    chain[0] = V::add(chain[0], a);
    chain[1] = V::add(chain[1], b);
    chain[2] = V::add(chain[2], c);
    chain[3] = V::add(chain[3], d);
    chain[4] = V::add(chain[4], e);
    chain[5] = V::add(chain[5], f);
    chain[6] = V::add(chain[6], g);
    chain[7] = V::add(chain[7], h);
  }

  static void run(const PowWideJob& job, std::uint32_t low, std::uint32_t step, std::uint32_t* out) {
    const T digits = digitsWord(low, step);
    const int word = job.at / 4;
    const int shift = 8 * (job.at % 4);
    T chain[8], work[8];
    for (int i = 0; i < 8; ++i) {
      chain[i] = V::set1(job.init[i]);
      work[i] = V::set1(job.mid[i]);
    }
    T w[64];
    for (int b = 0; b < job.varBlocks; ++b) {
      for (int t = 0; t < 16; ++t) w[t] = V::set1(job.words[16 * b + t]);
      // The digits' word, and the next one when they run into it (a shift
      // of 32 leaves nothing to add).
      if (word / 16 == b) w[word % 16] = V::orr(w[word % 16], V::srl(digits, shift));
      if ((word + 1) / 16 == b && word + 1 < 16 * job.varBlocks)
        w[(word + 1) % 16] = V::orr(w[(word + 1) % 16], V::sll(digits, 32 - shift));
      if (b == 0) {
        block(w, word, work, chain);
      } else {
        T from[8];
        for (int i = 0; i < 8; ++i) from[i] = chain[i];
        block(w, 0, from, chain);
      }
    }
    for (std::size_t b = 0; b < job.afterBlocks; ++b) constantBlock(job.after + 64 * b, chain);
    for (int i = 0; i < 8; ++i) V::store(out + i * V::kLanes, chain[i]);
  }
};
