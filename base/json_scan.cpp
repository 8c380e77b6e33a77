#include "base/json_scan.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>

#include "base/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZUNO_JSON_AVX2 1
// Kernels for processors with AVX2 or AVX-512, chosen at run time: the rest of the program, and
// processors without them, keep the SSE2 baseline of x86-64.
#define ZUNO_AVX2_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))
#define ZUNO_AVX512_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vbmi2,avx2,bmi,bmi2,popcnt")))
#endif

#include <atomic>

namespace zuno::json {
namespace {

constexpr int max_depth = 512;

// The widest vectors the processor offers, in bits: 512 with AVX-512 (and its byte compress),
// 256 with AVX2, else 128.
int processor_vector_bits() {
#if defined(ZUNO_JSON_AVX2)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi") ||
      !__builtin_cpu_supports("bmi2") || !__builtin_cpu_supports("popcnt"))
    return 128;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi2"))
    return 512;
  return 256;
#else
  return 128;
#endif
}

std::atomic<int>& vector_bits() {
  static std::atomic<int> bits(processor_vector_bits());
  return bits;
}

#if defined(ZUNO_JSON_AVX2)
bool use_avx2() {
  return vector_bits().load(std::memory_order_relaxed) >= 256;
}
bool use_avx512() {
  return vector_bits().load(std::memory_order_relaxed) >= 512;
}
#endif

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Byte arrays arrive as megabytes of "137,80,78,": the fast paths below read them 16 bytes at a
// time, one bit per byte in each mask, bit i for byte i.
constexpr std::size_t block = 16;

struct BlockMasks {
  std::uint32_t digits = 0;
  std::uint32_t commas = 0;
  std::uint32_t zeros = 0;
};

BlockMasks classify_block(const char* p) {
#if defined(__SSE2__)
  __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compares: bytes from 0x80 up are negative, so never digits.
  __m128i digits = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)),
                                 _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
  return {
      .digits = static_cast<std::uint32_t>(_mm_movemask_epi8(digits)),
      .commas =
          static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(',')))),
      .zeros =
          static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('0')))),
  };
#else
  BlockMasks masks;
  for (std::size_t i = 0; i < block; ++i) {
    masks.digits |= std::uint32_t{is_digit(p[i])} << i;
    masks.commas |= std::uint32_t{p[i] == ','} << i;
    masks.zeros |= std::uint32_t{p[i] == '0'} << i;
  }
  return masks;
#endif
}

// The bits below the lowest set bit of `stops`; all block bits when there is none.
std::uint32_t before_first(std::uint32_t stops) {
  return stops == 0 ? (1u << block) - 1 : (1u << std::countr_zero(stops)) - 1;
}

// The wide validators' bookkeeping over a run of "digits," elements, one 64-byte block at a
// time, from each block's masks of digits, commas and '0' bytes (bit i: byte i). Blocks follow
// each other at a fixed stride, carrying only the last byte's digit and leading-zero bits into
// the next, so no block waits on where the one before it stopped.
class IntegerRun {
 public:
  // Takes the block at `at`; false once the run ends in it: at the last comma before the first
  // byte that is neither a digit nor a comma, an empty element or a leading zero.
  [[gnu::always_inline]] bool take(std::size_t at, std::uint64_t digits, std::uint64_t commas,
                                   std::uint64_t zeros) {
    std::uint64_t after_digit = digits << 1 | digit_before_;
    std::uint64_t zero_starts = digits & ~after_digit & zeros;
    std::uint64_t bad = ~(digits | commas) | (commas & ~after_digit) |
                        (zero_starts & (digits >> 1)) | (zero_start_before_ & digits);
    if (bad != 0) {
      std::uint64_t before = commas & ((bad & (0 - bad)) - 1);
      if (before != 0) taken_ = at + static_cast<std::size_t>(std::bit_width(before));
      return false;
    }
    if (commas != 0) taken_ = at + static_cast<std::size_t>(std::bit_width(commas));
    digit_before_ = digits >> 63;
    zero_start_before_ = zero_starts >> 63;
    return true;
  }
  // The bytes up to the run's last comma.
  std::size_t taken() const { return taken_; }

 private:
  std::size_t taken_ = 0;
  std::uint64_t digit_before_ = 0;       // bit 0: the byte before the block is a digit
  std::uint64_t zero_start_before_ = 0;  // bit 0: that byte is a '0' that starts an element
};

#if defined(ZUNO_JSON_AVX2)
// The AVX2 kernels. Each one reads whole blocks only and leaves the rest of its text to the
// SSE2 or byte-at-a-time code after it, so their results are always finished by the same code
// that runs without AVX2.
namespace avx2 {

ZUNO_AVX2_TARGET inline __m256i load32(const char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// All-ones lanes where `bytes` hold '0' to '9': bytes minus '0' are at most 9 as unsigned bytes.
ZUNO_AVX2_TARGET inline __m256i digit_lanes(__m256i bytes) {
  __m256i value = _mm256_sub_epi8(bytes, _mm256_set1_epi8('0'));
  return _mm256_cmpeq_epi8(_mm256_min_epu8(value, _mm256_set1_epi8(9)), value);
}

ZUNO_AVX2_TARGET inline std::uint64_t mask64(__m256i low, __m256i high) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

// The validator's run of "digits," elements from the element start `p` (IntegerRun).
ZUNO_AVX2_TARGET std::size_t integer_run(const char* p, std::size_t size) {
  IntegerRun run;
  const __m256i comma = _mm256_set1_epi8(','), zero = _mm256_set1_epi8('0');
  for (std::size_t at = 0; size - at >= 64; at += 64) {
    __m256i low = load32(p + at), high = load32(p + at + 32);
    std::uint64_t digits = mask64(digit_lanes(low), digit_lanes(high));
    std::uint64_t commas = mask64(_mm256_cmpeq_epi8(low, comma), _mm256_cmpeq_epi8(high, comma));
    std::uint64_t zeros = mask64(_mm256_cmpeq_epi8(low, zero), _mm256_cmpeq_epi8(high, zero));
    if (!run.take(at, digits, commas, zeros)) break;
  }
  return run.taken();
}

// The first quote or bracket in [p, size), or the offset where whole 64-byte blocks run out.
// '[' and '{' (and ']' and '}') differ only in bit 5.
ZUNO_AVX2_TARGET std::size_t next_structural(const char* t, std::size_t size, std::size_t p) {
  const __m256i quote = _mm256_set1_epi8('"'), open = _mm256_set1_epi8('{'),
                close = _mm256_set1_epi8('}'), bit5 = _mm256_set1_epi8(0x20);
  for (; size - p >= 64; p += 64) {
    __m256i low = load32(t + p), high = load32(t + p + 32);
    __m256i low5 = _mm256_or_si256(low, bit5), high5 = _mm256_or_si256(high, bit5);
    __m256i found_low = _mm256_or_si256(
        _mm256_cmpeq_epi8(low, quote),
        _mm256_or_si256(_mm256_cmpeq_epi8(low5, open), _mm256_cmpeq_epi8(low5, close)));
    __m256i found_high = _mm256_or_si256(
        _mm256_cmpeq_epi8(high, quote),
        _mm256_or_si256(_mm256_cmpeq_epi8(high5, open), _mm256_cmpeq_epi8(high5, close)));
    std::uint64_t found = mask64(found_low, found_high);
    if (found != 0) return p + static_cast<std::size_t>(std::countr_zero(found));
  }
  return p;
}

// Commas in whole 32-byte blocks from the start of `t`; `counted` is set to where they end.
ZUNO_AVX2_TARGET std::size_t count_commas(const char* t, std::size_t size, std::size_t& counted) {
  std::size_t count = 0;
  std::size_t p = 0;
  const __m256i comma = _mm256_set1_epi8(',');
  while (size - p >= 64) {
    // Each byte lane counts up to 2 x 127 blocks before the lanes are summed.
    __m256i lanes_a = _mm256_setzero_si256(), lanes_b = _mm256_setzero_si256();
    for (int i = 0; i < 127 && size - p >= 64; ++i, p += 64) {
      lanes_a = _mm256_sub_epi8(lanes_a, _mm256_cmpeq_epi8(load32(t + p), comma));
      lanes_b = _mm256_sub_epi8(lanes_b, _mm256_cmpeq_epi8(load32(t + p + 32), comma));
    }
    __m256i sums = _mm256_sad_epu8(_mm256_add_epi8(lanes_a, lanes_b), _mm256_setzero_si256());
    alignas(32) std::uint64_t parts[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(parts), sums);
    count += static_cast<std::size_t>(parts[0] + parts[1] + parts[2] + parts[3]);
  }
  counted = p;
  return count;
}

// For each 8-bit mask, the positions of its set bits in order: a byte shuffle that gathers the
// lanes a mask picks out of 8 to the front. `high` adds 8, for the upper half of a 128-bit lane.
struct GatherTable {
  alignas(64) std::uint64_t low[256];
  alignas(64) std::uint64_t high[256];
};

constexpr GatherTable make_gather_table() {
  GatherTable table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    std::uint64_t low = 0, high = 0;
    unsigned slot = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((mask >> bit & 1) == 0) continue;
      low |= std::uint64_t{bit} << (8 * slot);
      high |= std::uint64_t{bit + 8} << (8 * slot);
      ++slot;
    }
    table.low[mask] = low;
    table.high[mask] = high;
  }
  return table;
}

constexpr GatherTable gather_table = make_gather_table();

// `decode_byte_run` below, 32 bytes at a time: every lane works out the value of an element that
// would end just before it from the three bytes before it, and the lanes at the block's commas
// are gathered to the output by one byte shuffle per 128-bit half, eight lanes per table entry.
ZUNO_AVX2_TARGET std::uint8_t* decode_byte_run(const char*& p, const char* end, std::uint8_t* out,
                                               std::uint8_t* out_end) {
  constexpr std::size_t wide = 32;
  const char* resume = p;
  std::uint64_t digits_before = 0;  // the previous block's digit mask: none before `p`
  // 100 times the hundreds digit, modulo 256, and the most the last two digits may add to it
  // without passing 255, as a signed byte (-1: any hundreds digit above 2 is too much).
  const __m256i hundreds_value =
      _mm256_setr_epi8(0, 100, -56, 44, -112, -12, 88, -68, 32, -124, 0, 0, 0, 0, 0, 0,  //
                       0, 100, -56, 44, -112, -12, 88, -68, 32, -124, 0, 0, 0, 0, 0, 0);
  const __m256i below_limit =
      _mm256_setr_epi8(127, 127, 55, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                       127, 127, 55, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i zero_char = _mm256_set1_epi8('0'), nine = _mm256_set1_epi8(9);
  for (const char* q = p;
       static_cast<std::size_t>(end - q) >= wide && static_cast<std::size_t>(out_end - out) >= wide;
       q += wide) {
    __m256i bytes = load32(q);
    __m256i before1 = _mm256_sub_epi8(load32(q - 1), zero_char);
    __m256i before2 = _mm256_sub_epi8(load32(q - 2), zero_char);
    __m256i before3 = _mm256_sub_epi8(load32(q - 3), zero_char);
    __m256i is_digit1 = _mm256_cmpeq_epi8(_mm256_min_epu8(before1, nine), before1);
    __m256i is_digit2 = _mm256_cmpeq_epi8(_mm256_min_epu8(before2, nine), before2);
    __m256i is_digit3 = _mm256_cmpeq_epi8(_mm256_min_epu8(before3, nine), before3);
    __m256i units = _mm256_and_si256(before1, is_digit1);
    __m256i tens = _mm256_and_si256(before2, is_digit2);
    // The byte three before belongs to the element only if the one two before is a digit too.
    __m256i hundreds = _mm256_and_si256(_mm256_and_si256(before3, is_digit3), is_digit2);
    // tens * 10 + units stays below 100: shifts within 16-bit lanes spill nothing into the
    // neighbouring byte for values up to 9.
    __m256i below_hundred = _mm256_add_epi8(
        units, _mm256_add_epi8(_mm256_slli_epi16(tens, 3), _mm256_slli_epi16(tens, 1)));
    __m256i values = _mm256_add_epi8(below_hundred, _mm256_shuffle_epi8(hundreds_value, hundreds));
    __m256i above_255 =
        _mm256_cmpgt_epi8(below_hundred, _mm256_shuffle_epi8(below_limit, hundreds));

    auto digits = static_cast<std::uint32_t>(_mm256_movemask_epi8(digit_lanes(bytes)));
    auto commas = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(','))));
    auto above = static_cast<std::uint32_t>(_mm256_movemask_epi8(above_255));
    // Bit 32 + i of `window` is byte i of this block; bits below 32 are the block before.
    std::uint64_t window = std::uint64_t{digits} << wide | digits_before;
    auto four_digits_before = static_cast<std::uint32_t>(
        ((window << 1) & (window << 2) & (window << 3) & (window << 4)) >> wide);
    std::uint32_t stops = ~(digits | commas) | (commas & (four_digits_before | above));
    // Without a stop, (0 & -0) - 1 keeps every comma.
    std::uint32_t taken = commas & ((stops & (0u - stops)) - 1);
    digits_before = digits;

    __m256i gather =
        _mm256_setr_epi64x(static_cast<long long>(gather_table.low[taken & 0xFF]),
                           static_cast<long long>(gather_table.high[taken >> 8 & 0xFF]),
                           static_cast<long long>(gather_table.low[taken >> 16 & 0xFF]),
                           static_cast<long long>(gather_table.high[taken >> 24]));
    __m256i gathered = _mm256_shuffle_epi8(values, gather);
    __m128i first = _mm256_castsi256_si128(gathered);
    __m128i second = _mm256_extracti128_si256(gathered, 1);
    // Eight bytes are written for each quarter; the ones past its elements are overwritten by
    // the next quarter's, or lie past the end of the decoded bytes.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), first);
    out += std::popcount(taken & 0xFF);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpackhi_epi64(first, first));
    out += std::popcount(taken >> 8 & 0xFF);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), second);
    out += std::popcount(taken >> 16 & 0xFF);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpackhi_epi64(second, second));
    out += std::popcount(taken >> 24);
    if (taken != 0) resume = q + std::bit_width(taken);
    if (stops != 0) break;
  }
  p = resume;
  return out;
}

}  // namespace avx2

// The AVX-512 kernels: a comparison gives a mask register straight away, and the decoder's
// elements are packed to the output by the byte compress of AVX512-VBMI2, 64 lanes at once.
namespace avx512 {

ZUNO_AVX512_TARGET inline __m512i load64(const char* p) {
  return _mm512_loadu_si512(p);
}

ZUNO_AVX512_TARGET inline std::uint64_t digit_mask(__m512i minus_zero_char) {
  return _mm512_cmple_epu8_mask(minus_zero_char, _mm512_set1_epi8(9));
}

// avx2::integer_run, one 64-byte block per load.
ZUNO_AVX512_TARGET std::size_t integer_run(const char* p, std::size_t size) {
  IntegerRun run;
  const __m512i zero_char = _mm512_set1_epi8('0'), comma = _mm512_set1_epi8(',');
  for (std::size_t at = 0; size - at >= 64; at += 64) {
    __m512i bytes = load64(p + at);
    std::uint64_t digits = digit_mask(_mm512_sub_epi8(bytes, zero_char));
    std::uint64_t commas = _mm512_cmpeq_epi8_mask(bytes, comma);
    std::uint64_t zeros = _mm512_cmpeq_epi8_mask(bytes, zero_char);
    if (!run.take(at, digits, commas, zeros)) break;
  }
  return run.taken();
}

// avx2::decode_byte_run's tables in each 128-bit lane.
struct Tables {
  alignas(64) std::int8_t hundreds_value[64];
  alignas(64) std::int8_t below_limit[64];
};

constexpr Tables make_tables() {
  Tables tables{};
  for (int i = 0; i < 64; ++i) {
    const int digit = i % 16;
    tables.hundreds_value[i] = static_cast<std::int8_t>(digit < 10 ? (digit * 100) % 256 : 0);
    tables.below_limit[i] = static_cast<std::int8_t>(digit < 2 ? 127 : digit == 2 ? 55 : -1);
  }
  return tables;
}

constexpr Tables avx512_tables = make_tables();

// avx2::decode_byte_run, 64 bytes at a time, the block's elements compressed to the output. `out`
// has room for every element left in the array.
ZUNO_AVX512_TARGET std::uint8_t* decode_byte_run(const char*& p, const char* end,
                                                 std::uint8_t* out) {
  constexpr std::size_t wide = 64;
  const char* resume = p;
  std::uint64_t digits_before = 0;  // the previous block's digit mask: none before `p`
  const __m512i hundreds_value = _mm512_load_si512(avx512_tables.hundreds_value);
  const __m512i below_limit = _mm512_load_si512(avx512_tables.below_limit);
  const __m512i zero_char = _mm512_set1_epi8('0'), comma = _mm512_set1_epi8(',');
  for (const char* q = p; static_cast<std::size_t>(end - q) >= wide; q += wide) {
    __m512i bytes = load64(q);
    __m512i before1 = _mm512_sub_epi8(load64(q - 1), zero_char);
    __m512i before2 = _mm512_sub_epi8(load64(q - 2), zero_char);
    __m512i before3 = _mm512_sub_epi8(load64(q - 3), zero_char);
    std::uint64_t is_digit2 = digit_mask(before2);
    __m512i units = _mm512_maskz_mov_epi8(digit_mask(before1), before1);
    __m512i tens = _mm512_maskz_mov_epi8(is_digit2, before2);
    __m512i hundreds = _mm512_maskz_mov_epi8(digit_mask(before3) & is_digit2, before3);
    __m512i below_hundred = _mm512_add_epi8(
        units, _mm512_add_epi8(_mm512_slli_epi16(tens, 3), _mm512_slli_epi16(tens, 1)));
    __m512i values = _mm512_add_epi8(below_hundred, _mm512_shuffle_epi8(hundreds_value, hundreds));
    std::uint64_t above =
        _mm512_cmpgt_epi8_mask(below_hundred, _mm512_shuffle_epi8(below_limit, hundreds));

    std::uint64_t digits = digit_mask(_mm512_sub_epi8(bytes, zero_char));
    std::uint64_t commas = _mm512_cmpeq_epi8_mask(bytes, comma);
    std::uint64_t four_digits_before =
        (digits << 1 | digits_before >> 63) & (digits << 2 | digits_before >> 62) &
        (digits << 3 | digits_before >> 61) & (digits << 4 | digits_before >> 60);
    std::uint64_t stops = ~(digits | commas) | (commas & (four_digits_before | above));
    std::uint64_t taken = commas & ((stops & (0 - stops)) - 1);
    digits_before = digits;

    // A masked store writes the elements only: the buffer, sized by the commas, has room for
    // them, and no slack after them is needed.
    const auto count = static_cast<unsigned>(std::popcount(taken));
    _mm512_mask_storeu_epi8(out, _bzhi_u64(~std::uint64_t{0}, count),
                            _mm512_maskz_compress_epi8(taken, values));
    out += count;
    if (taken != 0) resume = q + std::bit_width(taken);
    if (stops != 0) break;
  }
  p = resume;
  return out;
}

}  // namespace avx512
#endif

bool is_structural(char c) {
  return c == '"' || c == '[' || c == ']' || c == '{' || c == '}';
}

// The first quote or bracket at or after `p`, or the end of `t`: containers are skipped by
// looking only at these.
std::size_t next_structural(std::string_view t, std::size_t p) {
#if defined(ZUNO_JSON_AVX2)
  if (use_avx2()) p = avx2::next_structural(t.data(), t.size(), p);
#endif
#if defined(__SSE2__)
  for (; t.size() - p >= block; p += block) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + p));
    __m128i found =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                  _mm_cmpeq_epi8(bytes, _mm_set1_epi8('['))),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(']')),
                                               _mm_cmpeq_epi8(bytes, _mm_set1_epi8('{'))),
                                  _mm_cmpeq_epi8(bytes, _mm_set1_epi8('}'))));
    int mask = _mm_movemask_epi8(found);
    if (mask != 0)
      return p + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
#endif
  while (p < t.size() && !is_structural(t[p])) ++p;
  return p;
}

std::size_t count_commas(std::string_view t) {
  std::size_t count = 0;
  std::size_t p = 0;
#if defined(ZUNO_JSON_AVX2)
  if (use_avx2()) count = avx2::count_commas(t.data(), t.size(), p);
#endif
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  while (t.size() - p >= block) {
    // Each byte lane counts up to 255 blocks before the lanes are summed.
    __m128i lanes = _mm_setzero_si128();
    for (int i = 0; i < 255 && t.size() - p >= block; ++i, p += block) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + p));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, comma));
    }
    __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; p < t.size(); ++p) count += t[p] == ',';
  return count;
}

#if defined(__SSE2__)
// Digit values of 16 bytes, zero for the bytes that are not digits.
__m128i digit_values(__m128i bytes, __m128i is_digit) {
  return _mm_and_si128(_mm_sub_epi8(bytes, _mm_set1_epi8('0')), is_digit);
}

__m128i digits_of(__m128i bytes) {
  // Signed compares: bytes from 0x80 up are negative, so never digits.
  return _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)),
                       _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
}

__m128i load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Decodes the elements of the form "digits," that follow `p`, an element start in validated
// text at least 3 bytes into the array, stopping at the first element it cannot take whole
// (white space, a sign, a fraction, a value above 255, the last element): `p` is left at that
// element's start for the element-at-a-time reader. Returns past the last byte written.
//
// Blocks follow each other 16 bytes apart whatever the elements, so that no block waits for the
// one before it to be decoded. Every lane works out the value of an element that would end just
// before it, from the three bytes before it (loaded again at offsets -1, -2 and -3); the lanes
// that hold commas then give the elements' values.
std::uint8_t* decode_byte_run(const char*& p, const char* end, std::uint8_t* out,
                              std::uint8_t* out_end) {
  const char* resume = p;
  std::uint32_t digits_before = 0;  // the previous block's digit mask: none before `p`
  // A block holds at most 8 commas; all 8 output slots are written each time, the ones after
  // the block's last element to be overwritten by the next block's.
  for (const char* q = p; static_cast<std::size_t>(end - q) >= block &&
                          static_cast<std::size_t>(out_end - out) >= block / 2;
       q += block) {
    __m128i bytes = load16(q);
    __m128i is_digit = digits_of(bytes);
    auto digits = static_cast<std::uint32_t>(_mm_movemask_epi8(is_digit));
    auto commas =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(','))));

    __m128i before1 = load16(q - 1), before2 = load16(q - 2), before3 = load16(q - 3);
    __m128i is_digit2 = digits_of(before2);
    __m128i units = digit_values(before1, digits_of(before1));
    __m128i tens = digit_values(before2, is_digit2);
    // The byte three before belongs to the element only if the one two before is a digit too.
    __m128i hundreds = _mm_and_si128(digit_values(before3, digits_of(before3)), is_digit2);
    // tens * 10 + units stays below 100: shifts within 16-bit lanes spill nothing into the
    // neighbouring byte for values up to 9.
    __m128i below_hundred =
        _mm_add_epi8(units, _mm_add_epi8(_mm_slli_epi16(tens, 3), _mm_slli_epi16(tens, 1)));
    __m128i one = _mm_set1_epi8(1), two = _mm_set1_epi8(2);
    __m128i values = _mm_add_epi8(
        below_hundred,
        _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(hundreds, one), _mm_set1_epi8(100)),
                     _mm_and_si128(_mm_cmpeq_epi8(hundreds, two), _mm_set1_epi8(-56))));  // 200
    __m128i above_255 =
        _mm_or_si128(_mm_cmpgt_epi8(hundreds, two),
                     _mm_and_si128(_mm_cmpeq_epi8(hundreds, two),
                                   _mm_cmpgt_epi8(below_hundred, _mm_set1_epi8(55))));

    // Bit 16 + i of `window` is byte i of this block; bits below 16 are the block before.
    std::uint32_t window = digits << block | digits_before;
    std::uint32_t four_digits_before =
        ((window << 1) & (window << 2) & (window << 3) & (window << 4)) >> block;
    std::uint32_t stops =
        (~(digits | commas) & ((1u << block) - 1)) |
        (commas & (four_digits_before | static_cast<std::uint32_t>(_mm_movemask_epi8(above_255))));
    std::uint32_t taken = commas & before_first(stops);
    digits_before = digits;

    alignas(16) std::uint8_t lanes[block + 1];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), values);
    lanes[block] = 0;
    // The stand-in bit past the block fills the slots after the last element from the extra lane.
    std::uint32_t left = taken | (1u << block);
    std::size_t count = 0;
    for (std::size_t i = 0; i < block / 2; ++i) {
      count += (left & ((1u << block) - 1)) != 0;
      out[i] = lanes[std::countr_zero(left)];
      left &= left - 1;
      left |= 1u << block;
    }
    out += count;
    if (taken != 0) resume = q + std::bit_width(taken);
    if (stops != 0) break;
  }
  p = resume;
  return out;
}
#else
// The portable form of the above: elements of the form "digits," from the element start `p`,
// one at a time.
std::uint8_t* decode_byte_run(const char*& p, const char* end, std::uint8_t* out,
                              std::uint8_t* /*out_end*/) {
  for (;;) {
    const char* q = p;
    unsigned value = 0;
    while (q < end && is_digit(*q) && q - p < 4)
      value = value * 10 + static_cast<unsigned>(*q++ - '0');
    if (q == p || q - p > 3 || q >= end || *q != ',' || value > 255) return out;
    *out++ = static_cast<std::uint8_t>(value);
    p = q + 1;
  }
}
#endif

// A fresh buffer of megabytes is otherwise first touched page by page as it is written, a
// fault per 4 KiB; here it is asked for in huge pages and filled in by one call. Only whole pages
// inside the buffer are advised, so memory around it is left alone; a kernel that knows neither
// advice leaves the pages to fault in as before.
void prepare_large_buffer(void* data, std::size_t size) {
  constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
  constexpr std::uintptr_t page = 4096;
  if (size < 4 * huge_page) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const auto end = begin + size;
#if defined(MADV_HUGEPAGE)
  auto first = (begin + huge_page - 1) & ~(huge_page - 1);
  auto last = end & ~(huge_page - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
  auto first_page = (begin + page - 1) & ~(page - 1);
  auto last_page = end & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(first_page), last_page - first_page, MADV_POPULATE_WRITE);
#endif
  (void)begin;
  (void)end;
}

class Validator {
 public:
  explicit Validator(std::string_view text) : text_(text) {}

  // The extent of the one value in the text, or the error.
  Result<std::string_view, std::string> run() {
    using R = Result<std::string_view, std::string>;
    skip_space();
    std::size_t start = pos_;
    if (!value(0)) return R::failure(error_);
    std::size_t end = pos_;
    skip_space();
    if (pos_ != text_.size()) {
      fail("end of input");
      return R::failure(error_);
    }
    return text_.substr(start, end - start);
  }

 private:
  bool fail(std::string_view expected) {
    if (pos_ >= text_.size()) {
      error_ = "unexpected end of input, expected " + std::string(expected);
    } else {
      error_ = "unexpected character at byte " + std::to_string(pos_) + ", expected " +
               std::string(expected);
    }
    return false;
  }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("a JSON value");
    pos_ += word.size();
    return true;
  }

  bool value(int depth) {
    if (pos_ >= text_.size()) return fail("a JSON value");
    switch (text_[pos_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool object(int depth) {
    return bracketed_list(depth, '}', [&] { return member(depth); });
  }

  bool array(int depth) {
    return bracketed_list(depth, ']', [&] {
      skip_integers();
      skip_space();
      return value(depth);
    });
  }

  // From an element start, takes the elements of the form "digits," that are valid JSON numbers
  // and leaves `pos_` at the start of the first element it does not take: the byte-at-a-time
  // path reads that one, so errors are found and reported there.
  void skip_integers() {
#if defined(ZUNO_JSON_AVX2)
    if (use_avx512()) {
      pos_ += avx512::integer_run(text_.data() + pos_, text_.size() - pos_);
    } else if (use_avx2()) {
      pos_ += avx2::integer_run(text_.data() + pos_, text_.size() - pos_);
    }
#endif
    while (text_.size() - pos_ >= block) {
      BlockMasks masks = classify_block(text_.data() + pos_);
      std::uint32_t starts = masks.digits & ~(masks.digits << 1);  // byte 0 is an element start
      std::uint32_t empty = masks.commas & ~(masks.digits << 1);
      std::uint32_t leading_zero = starts & masks.zeros & (masks.digits >> 1);
      std::uint32_t other = ~(masks.digits | masks.commas) & ((1u << block) - 1);
      std::uint32_t taken = masks.commas & before_first(other | empty | leading_zero);
      if (taken == 0) return;
      pos_ += static_cast<std::size_t>(std::bit_width(taken));
    }
  }

  // An object and an array are the same list of items between brackets, apart from the item.
  template <class Item>
  bool bracketed_list(int depth, char close, Item item) {
    if (depth > max_depth) return fail("less nesting");
    ++pos_;
    skip_space();
    if (take(close)) return true;
    for (;;) {
      skip_space();
      if (!item()) return false;
      skip_space();
      if (take(',')) continue;
      if (take(close)) return true;
      return fail(std::string("',' or '") + close + "'");
    }
  }

  bool member(int depth) {
    if (pos_ >= text_.size() || text_[pos_] != '"') return fail("a string key");
    if (!string()) return false;
    skip_space();
    if (!take(':')) return fail("':'");
    skip_space();
    return value(depth);
  }

  bool string() {
    ++pos_;
    std::size_t start = pos_;
    for (;;) {
      if (pos_ >= text_.size()) return fail("'\"'");
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return fail("no control character in a string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= text_.size()) return fail("an escape");
        char e = text_[pos_];
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            if (pos_ + i >= text_.size() || hex_value(text_[pos_ + i]) < 0)
              return fail("four hexadecimal digits");
          }
          pos_ += 5;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't')
          return fail("a valid escape");
        ++pos_;
        continue;
      }
      ++pos_;
    }
    if (!is_valid_utf8(text_.substr(start, pos_ - start))) {
      pos_ = start;
      return fail("valid UTF-8 in a string");
    }
    ++pos_;
    return true;
  }

  bool number() {
    std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ >= text_.size() || !is_digit(text_[pos_])) {
      pos_ = start;
      return fail("a JSON value");
    }
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail("a digit");
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) return fail("a digit");
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

// The scanners below run over validated text, so they only need to find where things end.
std::size_t skip_space_at(std::string_view t, std::size_t p) {
  while (p < t.size() && is_space(t[p])) ++p;
  return p;
}

std::size_t end_of_string(std::string_view t, std::size_t p) {
  ++p;  // opening quote
  for (;;) {
    char c = t[p];
    if (c == '"') return p + 1;
    p += (c == '\\') ? 2 : 1;
  }
}

std::size_t end_of_value(std::string_view t, std::size_t p) {
  char c = t[p];
  if (c == '"') return end_of_string(t, p);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (;;) {
      p = next_structural(t, p);
      char d = t[p];
      if (d == '"') {
        p = end_of_string(t, p);
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (--depth == 0) {
        return p + 1;
      }
      ++p;
    }
  }
  while (p < t.size() && !is_space(t[p]) && t[p] != ',' && t[p] != ']' && t[p] != '}') ++p;
  return p;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::uint32_t read_hex4(std::string_view t, std::size_t p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v * 16 + static_cast<std::uint32_t>(hex_value(t[p + i]));
  return v;
}

}  // namespace

class Navigator {
 public:
  static ValidJson value(std::string_view text) { return ValidJson(text); }
};

Result<ValidJson, std::string> validate(std::string_view text) {
  auto extent = Validator(text).run();
  if (!extent) return Result<ValidJson, std::string>::failure(std::move(extent).error());
  return Navigator::value(*extent);
}

Kind ValidJson::kind() const {
  switch (text_.front()) {
    case '{':
      return Kind::object;
    case '[':
      return Kind::array;
    case '"':
      return Kind::string;
    case 't':
    case 'f':
      return Kind::boolean;
    case 'n':
      return Kind::null;
    default:
      return Kind::number;
  }
}

std::vector<Member> object_members(ValidJson valid) {
  std::vector<Member> members;
  if (valid.kind() != Kind::object) return members;
  std::string_view value = valid.text();
  std::size_t p = skip_space_at(value, 1);
  while (value[p] != '}') {
    std::size_t key_end = end_of_string(value, p);
    std::string_view key = value.substr(p, key_end - p);
    p = skip_space_at(value, key_end);
    p = skip_space_at(value, p + 1);  // ':'
    std::size_t value_end = end_of_value(value, p);
    members.push_back({Navigator::value(key), Navigator::value(value.substr(p, value_end - p))});
    p = skip_space_at(value, value_end);
    if (value[p] == ',') p = skip_space_at(value, p + 1);
  }
  return members;
}

std::vector<ValidJson> array_elements(ValidJson valid) {
  std::vector<ValidJson> elements;
  if (valid.kind() != Kind::array) return elements;
  std::string_view value = valid.text();
  std::size_t p = skip_space_at(value, 1);
  while (value[p] != ']') {
    std::size_t end = end_of_value(value, p);
    elements.push_back(Navigator::value(value.substr(p, end - p)));
    p = skip_space_at(value, end);
    if (value[p] == ',') p = skip_space_at(value, p + 1);
  }
  return elements;
}

namespace {

bool key_is(ValidJson quoted_key, std::string_view key) {
  std::string_view quoted = quoted_key.text();
  std::string_view raw = quoted.substr(1, quoted.size() - 2);
  if (raw.find('\\') == std::string_view::npos) return raw == key;
  auto decoded = decode_string(quoted_key);
  return decoded.ok() && *decoded == key;
}

}  // namespace

std::optional<ValidJson> find_member(ValidJson value, std::string_view key) {
  std::optional<ValidJson> found;
  find_members(value, std::span(&key, 1), std::span(&found, 1));
  return found;
}

void find_members(ValidJson value, std::span<const std::string_view> keys,
                  std::span<std::optional<ValidJson>> found) {
  for (auto& slot : found) slot.reset();
  for (const Member& member : object_members(value)) {
    for (std::size_t i = 0; i < keys.size() && i < found.size(); ++i) {
      if (key_is(member.key, keys[i])) found[i] = member.value;
    }
  }
}

Result<std::string, std::string> decode_string(ValidJson value) {
  if (value.kind() != Kind::string) {
    return Result<std::string, std::string>::failure("not a string");
  }
  std::string_view t = value.text().substr(1, value.text().size() - 2);
  std::string out;
  out.reserve(t.size());
  std::size_t p = 0;
  while (p < t.size()) {
    std::size_t next = t.find('\\', p);
    if (next == std::string_view::npos) {
      out.append(t.substr(p));
      break;
    }
    out.append(t.substr(p, next - p));
    p = next + 1;
    char e = t[p++];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp = read_hex4(t, p);
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (p + 6 <= t.size() && t[p] == '\\' && t[p + 1] == 'u') {
            std::uint32_t low = read_hex4(t, p + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              p += 6;
              append_utf8(out, cp);
              break;
            }
          }
          return Result<std::string, std::string>::failure("lone leading surrogate in hex escape");
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          return Result<std::string, std::string>::failure("unexpected end of hex escape");
        append_utf8(out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(e);
    }
  }
  return out;
}

std::string compact(ValidJson valid) {
  std::string_view value = valid.text();
  std::string out;
  out.reserve(value.size());
  std::size_t p = 0;
  while (p < value.size()) {
    char c = value[p];
    if (c == '"') {
      std::size_t end = end_of_string(value, p);
      out.append(value.substr(p, end - p));
      p = end;
      continue;
    }
    if (!is_space(c)) out.push_back(c);
    ++p;
  }
  return out;
}

std::string describe_unexpected(ValidJson valid) {
  std::string_view value = valid.text();
  switch (valid.kind()) {
    case Kind::object:
      return "map";
    case Kind::array:
      return "sequence";
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean `" + std::string(value) + "`";
    case Kind::string: {
      auto decoded = decode_string(valid);
      // A string that does not decode (a lone surrogate) is shown as written.
      if (!decoded) return "string " + std::string(value);
      std::string out = "string ";
      append_quoted(out, *decoded);
      return out;
    }
    case Kind::number:
      break;
  }
  bool is_integer = value.find_first_of(".eE") == std::string_view::npos;
  return (is_integer ? "integer `" : "floating point `") + std::string(value) + "`";
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

Result<std::vector<std::uint8_t>, std::string> decode_byte_array(ValidJson array) {
  using R = Result<std::vector<std::uint8_t>, std::string>;
  if (array.kind() != Kind::array) {
    return R::failure("invalid type: " + describe_unexpected(array) + ", expected a sequence");
  }
  std::string_view value = array.text();
  // The text is validated JSON, so commas outside elements separate elements and elements of a
  // well-formed byte array hold no commas: their count sizes the buffer exactly, and the
  // decoders below write into it without checking its size.
  const std::size_t capacity = count_commas(value) + 1;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(capacity);
  prepare_large_buffer(bytes.data(), capacity);
  bytes.resize(capacity);
  std::uint8_t* out = bytes.data();

  const char* p = value.data() + 1;
  const char* const end = value.data() + value.size() - 1;  // the closing ']'
  auto skip_space = [&] {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  };
  auto element_error = [&]() -> std::string {
    auto index = static_cast<std::size_t>(out - bytes.data());
    ValidJson element = array_elements(array)[index];
    std::string where = " at index " + std::to_string(index);
    if (element.kind() == Kind::number &&
        element.text().find_first_of(".eE") == std::string_view::npos) {
      return "invalid value: " + describe_unexpected(element) + ", expected u8" + where;
    }
    return "invalid type: " + describe_unexpected(element) + ", expected u8" + where;
  };

  skip_space();
  while (p < end) {
    if (p - value.data() >= 3) {
#if defined(ZUNO_JSON_AVX2)
      if (use_avx512()) {
        out = avx512::decode_byte_run(p, end, out);
      } else if (use_avx2()) {
        out = avx2::decode_byte_run(p, end, out, bytes.data() + bytes.size());
      }
#endif
      out = decode_byte_run(p, end, out, bytes.data() + bytes.size());
      skip_space();
    }
    bool negative = false;
    if (*p == '-') {
      negative = true;
      ++p;
    }
    if (p >= end || *p < '0' || *p > '9') return R::failure(element_error());
    unsigned number = 0;
    while (p < end && *p >= '0' && *p <= '9') {
      number = number * 10 + static_cast<unsigned>(*p - '0');
      if (number > 255) return R::failure(element_error());
      ++p;
    }
    if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return R::failure(element_error());
    if (negative && number != 0) return R::failure(element_error());
    *out++ = static_cast<std::uint8_t>(number);
    skip_space();
    if (p < end && *p == ',') {
      ++p;
      skip_space();
    }
  }
  bytes.resize(static_cast<std::size_t>(out - bytes.data()));
  return bytes;
}

int use_vector_bits(int bits) {
  int usable = std::min(bits, processor_vector_bits());
  usable = usable >= 512 ? 512 : usable >= 256 ? 256 : 128;
  vector_bits().store(usable, std::memory_order_relaxed);
  return usable;
}

Result<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  using B = Result<std::vector<std::uint8_t>, std::string>;
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return B::failure("invalid base64 length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64_value(c);
    if (v < 0) return B::failure("invalid base64 character");
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace zuno::json
