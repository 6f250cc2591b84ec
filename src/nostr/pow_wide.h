// The body of the wide proof-of-work kernels, one nonce per 32-bit lane. It
// is written once over a vector type V and included by each kernel's file
// after that file has switched on its instruction set, so every function
// here is compiled for that set only; V gives the operations:
//   T, kLanes, set1, add, orr, xor3 (a^b^c), ch (e?f:g), maj, ror<n>, shr<n>,
//   shl<n>, mullo, srl(x, n) and sll(x, n) (by a run-time count, 0 past 31),
//   lanesFrom(low, step) (low + j*step in lane j), store, and atMost(x, n)
//   (bit j set where lane j of x is at most n).
// Include it inside an unnamed namespace, after <utility> and pow_lanes.h
// (which it uses, and which must not take the file's instruction set).

#define QB_WIDE_INLINE __attribute__((always_inline)) inline

template <class V>
struct WideKernel {
  using T = typename V::T;

  QB_WIDE_INLINE static T bsig0(T x) {
    return V::xor3(V::template ror<2>(x), V::template ror<13>(x), V::template ror<22>(x));
  }
  QB_WIDE_INLINE static T bsig1(T x) {
    return V::xor3(V::template ror<6>(x), V::template ror<11>(x), V::template ror<25>(x));
  }
  QB_WIDE_INLINE static T ssig0(T x) {
    return V::xor3(V::template ror<7>(x), V::template ror<18>(x), V::template shr<3>(x));
  }
  QB_WIDE_INLINE static T ssig1(T x) {
    return V::xor3(V::template ror<17>(x), V::template ror<19>(x), V::template shr<10>(x));
  }

  // x < 100: its tens << 8 | its ones.
  QB_WIDE_INLINE static T digitPair(T x) {
    const T tens = V::template shr<11>(V::mullo(x, V::set1(205)));
    const T ones = V::add(x, V::mullo(tens, V::set1(static_cast<std::uint32_t>(-10))));
    return V::orr(V::template shl<8>(tens), ones);
  }

  // The four digits of each lane's value as one big-endian word of ASCII.
  static T digitsWord(std::uint32_t low, std::uint32_t step) {
    const T v = V::lanesFrom(low, step);
    // Divisions by 100 and 10 as multiply and shift, exact in these ranges.
    const T hi = V::template shr<19>(V::mullo(v, V::set1(5243)));  // v / 100, v < 10000
    const T lo = V::add(v, V::mullo(hi, V::set1(static_cast<std::uint32_t>(-100))));
    return V::orr(V::orr(V::template shl<16>(digitPair(hi)), digitPair(lo)), V::set1(0x30303030));
  }

  // Round t on the working variables s, whose names rotate by one each
  // round: a is s[-t mod 8], b s[1-t mod 8], and so on.
  template <int t>
  QB_WIDE_INLINE static void round(T (&s)[8], T kw) {
    T& a = s[(8 - t % 8) % 8];
    T& b = s[(9 - t % 8) % 8];
    T& c = s[(10 - t % 8) % 8];
    T& d = s[(11 - t % 8) % 8];
    T& e = s[(12 - t % 8) % 8];
    T& f = s[(13 - t % 8) % 8];
    T& g = s[(14 - t % 8) % 8];
    T& h = s[(15 - t % 8) % 8];
    const T t1 = V::add(V::add(h, bsig1(e)), V::add(V::ch(e, f, g), kw));
    d = V::add(d, t1);
    h = V::add(t1, V::add(bsig0(a), V::maj(a, b, c)));
  }

  // Schedule word t where it differs between lanes: the terms that do, on
  // top of the sum of those that do not.
  template <std::uint64_t Vary, int t>
  QB_WIDE_INLINE static void scheduleWord(T (&w)[64], const std::uint32_t* fixed) {
    if constexpr ((Vary >> t & 1) != 0) {
      constexpr bool v2 = (Vary >> (t - 2) & 1) != 0, v7 = (Vary >> (t - 7) & 1) != 0,
                     v15 = (Vary >> (t - 15) & 1) != 0, v16 = (Vary >> (t - 16) & 1) != 0;
      T acc = v2 ? ssig1(w[t - 2]) : V::set1(fixed[t]);
      if constexpr (v2 && !(v7 && v15 && v16)) acc = V::add(acc, V::set1(fixed[t]));
      if constexpr (v7) acc = V::add(acc, w[t - 7]);
      if constexpr (v15) acc = V::add(acc, ssig0(w[t - 15]));
      if constexpr (v16) acc = V::add(acc, w[t - 16]);
      w[t] = acc;
    }
  }

  template <std::uint64_t Vary, int t>
  QB_WIDE_INLINE static T scheduledKw(const T (&w)[64], const std::uint32_t* fixed) {
    if constexpr ((Vary >> t & 1) != 0) {
      return V::add(w[t], V::set1(kSha256RoundConstants[t]));
    } else {
      return V::set1(fixed[t]);
    }
  }

  template <std::uint64_t Vary, int First, int... I>
  QB_WIDE_INLINE static void schedule([[maybe_unused]] T (&w)[64], [[maybe_unused]] const std::uint32_t* fixed,
                                      std::integer_sequence<int, I...>) {
    (scheduleWord<Vary, First + I>(w, fixed), ...);
  }

  // Round t, and schedule word t+16 beside it: the rounds are a chain of
  // dependent steps, and the schedule's independent work fills their gaps.
  template <std::uint64_t Vary, int t>
  QB_WIDE_INLINE static void roundAndSchedule(T (&w)[64], T (&s)[8], const std::uint32_t* fixed) {
    if constexpr (t + 16 < 64) scheduleWord<Vary, t + 16>(w, fixed);
    round<t>(s, scheduledKw<Vary, t>(w, fixed));
  }

  template <std::uint64_t Vary, int Skip, int... I>
  QB_WIDE_INLINE static void rounds(T (&w)[64], T (&s)[8], const std::uint32_t* fixed,
                                    std::integer_sequence<int, I...>) {
    (roundAndSchedule<Vary, Skip + I>(w, s, fixed), ...);
  }

  // One variable block: its words `w16` (those outside `Words` are not
  // read), rounds Skip..63 on the working variables `work` as they stand
  // after round Skip-1, added into `chain`.
  template <int Skip, unsigned Words>
  QB_WIDE_INLINE static void block(const T (&w16)[16], const std::uint32_t* fixed, const T (&work)[8], T (&chain)[8]) {
    constexpr std::uint64_t vary = powWideVaryingSchedule(Words);
    T w[64];
    for (int t = 0; t < 16; ++t) w[t] = w16[t];
    T s[8];
    for (int i = 0; i < 8; ++i) s[(8 + i - Skip % 8) % 8] = work[i];
    // The schedule words that would have been worked out beside the skipped
    // rounds come first.
    schedule<vary, 16>(w, fixed, std::make_integer_sequence<int, Skip>{});
    rounds<vary, Skip>(w, s, fixed, std::make_integer_sequence<int, 64 - Skip>{});
    for (int i = 0; i < 8; ++i) chain[i] = V::add(chain[i], s[i]);
  }

  template <int... I>
  QB_WIDE_INLINE static void constantRounds(T (&s)[8], const std::uint32_t* wk, std::integer_sequence<int, I...>) {
    (round<I>(s, V::set1(wk[I])), ...);
  }

  // One block the same in every lane, given as its schedule with constants.
  __attribute__((noinline)) static void constantBlock(const std::uint32_t* wk, T (&chain)[8]) {
    T s[8];
    for (int i = 0; i < 8; ++i) s[i] = chain[i];
    constantRounds(s, wk, std::make_integer_sequence<int, 64>{});
    for (int i = 0; i < 8; ++i) chain[i] = V::add(chain[i], s[i]);
  }

  // One call with the digits starting in word Word of the first variable
  // block. Everything of the common case (one variable block, none after)
  // is inlined into one function per word, so the state and the schedule
  // stay in registers from the digits to the hit test.
  template <int Word>
  static std::uint32_t runAt(const PowWideJob& job, std::uint32_t low, std::uint32_t step, std::uint32_t* out) {
    const T digits = digitsWord(low, step);
    const int shift = 8 * (job.at % 4);
    T chain[8], work[8];
    for (int i = 0; i < 8; ++i) {
      chain[i] = V::set1(job.init[i]);
      work[i] = V::set1(job.mid[i]);
    }
    // The digits' word, and the next one when they run into it (a shift of
    // 32 leaves nothing to add). Only the words in Words are read.
    const T head = V::srl(digits, shift);
    const T rest = V::sll(digits, 32 - shift);
    T w[16];
    for (int t = 0; t < 16; ++t) w[t] = V::set1(job.words[t]);
    w[Word] = V::orr(w[Word], head);
    if constexpr (Word < 15) w[Word + 1] = V::orr(w[Word + 1], rest);
    block<Word, powWideVaryingWords(Word)>(w, job.fixed[0], work, chain);
    if (job.varBlocks == 2) secondBlock(job, rest, chain);
    for (std::size_t b = 0; b < job.afterBlocks; ++b) constantBlock(job.after + 64 * b, chain);
    // Nearly every call ends here: no lane's first word is small enough.
    const std::uint32_t hits = V::atMost(chain[0], job.limit);
    if (hits != 0)
      for (int i = 0; i < 8; ++i) V::store(out + i * V::kLanes, chain[i]);
    return hits;
  }

  // The rare second variable block, out of line to keep runAt small.
  __attribute__((noinline)) static void secondBlock(const PowWideJob& job, T rest, T (&chain)[8]) {
    T w[16];
    for (int t = 0; t < 16; ++t) w[t] = V::set1(job.words[16 + t]);
    w[0] = V::orr(w[0], rest);
    T from[8];
    for (int i = 0; i < 8; ++i) from[i] = chain[i];
    block<0, powWideVaryingWords(0)>(w, job.fixed[1], from, chain);
  }

  template <int... I>
  static std::uint32_t dispatch(const PowWideJob& job, std::uint32_t low, std::uint32_t step, std::uint32_t* out,
                                std::integer_sequence<int, I...>) {
    using Form = std::uint32_t (*)(const PowWideJob&, std::uint32_t, std::uint32_t, std::uint32_t*);
    static constexpr Form forms[] = {&runAt<I>...};
    return forms[job.at / 4](job, low, step, out);
  }

  static std::uint32_t run(const PowWideJob& job, std::uint32_t low, std::uint32_t step, std::uint32_t* out) {
    return dispatch(job, low, step, out, std::make_integer_sequence<int, 16>{});
  }
};

#undef QB_WIDE_INLINE
