// The block transforms of the shuffled code layout.
//
// For each k, the eight bytes in[k], in[4 + k], ..., in[28 + k] form an 8x8 bit matrix (row i =
// in[4i + k]) whose transpose is out[8k .. 8k + 7]. The portable path gathers a matrix into a
// 64-bit word and transposes it with three mask-and-shift steps; on processors with the GFNI
// instructions one affine instruction transposes all four matrices of a block at once.
#include "libasm/shuffle.h"

#include <cstring>

namespace shfl {
namespace {

// Transposes the 8x8 bit matrix held in x, byte r = row r, bit c = column c.
inline std::uint64_t transpose8x8(std::uint64_t x) {
  std::uint64_t t;
  t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
  x ^= t ^ (t << 28);
  return x;
}

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Byte k of each of the eight 32-bit words of a block, row i = word i: as 64-bit values whose
// byte i is in[4i + k] (the host is little-endian).
inline void gatherRows(const std::uint8_t* in, std::uint64_t rows[4]) {
  std::uint64_t q0 = load64(in), q1 = load64(in + 8), q2 = load64(in + 16), q3 = load64(in + 24);
  for (int k = 0; k < 4; ++k) {
    const int s = 8 * k;
    rows[k] = ((q0 >> s) & 0xFF) | (((q0 >> (s + 32)) & 0xFF) << 8) |
              (((q1 >> s) & 0xFF) << 16) | (((q1 >> (s + 32)) & 0xFF) << 24) |
              (((q2 >> s) & 0xFF) << 32) | (((q2 >> (s + 32)) & 0xFF) << 40) |
              (((q3 >> s) & 0xFF) << 48) | (((q3 >> (s + 32)) & 0xFF) << 56);
  }
}

inline void transformPortable256(const std::uint8_t* in, std::uint8_t* out) {
  std::uint64_t rows[4];
  gatherRows(in, rows);
  for (int k = 0; k < 4; ++k) {
    std::uint64_t t = transpose8x8(rows[k]);
    std::memcpy(out + 8 * k, &t, 8);
  }
}

inline void transformPortable512(const std::uint8_t* in, std::uint8_t* out) {
  std::uint64_t a[4], b[4];
  gatherRows(in, a);
  gatherRows(in + 32, b);
  for (int k = 0; k < 4; ++k) {
    std::uint64_t ta = transpose8x8(a[k]), tb = transpose8x8(b[k]);
    std::memcpy(out + 16 * k, &ta, 8);
    std::memcpy(out + 16 * k + 8, &tb, 8);
  }
}

using BlockFunction = void (*)(const std::uint8_t*, std::uint8_t*);

struct Implementation {
  const char* name;
  BlockFunction block256;
  BlockFunction block512;
  // Runs of blocks, for the vector path to keep its constants in registers.
  void (*run256)(const std::uint8_t*, std::uint8_t*, std::size_t blocks);
  void (*run512)(const std::uint8_t*, std::uint8_t*, std::size_t blocks);
};

void runPortable256(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
  for (std::size_t n = 0; n < blocks; ++n) transformPortable256(in + 32 * n, out + 32 * n);
}
void runPortable512(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
  for (std::size_t n = 0; n < blocks; ++n) transformPortable512(in + 64 * n, out + 64 * n);
}

constexpr Implementation kPortable = {"portable", transformPortable256, transformPortable512,
                                      runPortable256, runPortable512};

}  // namespace
}  // namespace shfl

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace shfl {
namespace {

// One 32-byte block in a vector register: first group byte k of the words so that each 128-bit
// lane holds, in dword k, byte k of its four words in reverse order; then pair the lanes' dwords so
// that qword k holds rows 7..0 of matrix k (the row order the affine instruction reads); then
// transpose all four matrices with one affine transform against the identity.
__attribute__((target("avx2,gfni"))) inline __m256i transformVector(__m256i block) {
  const __m256i gather = _mm256_setr_epi8(12, 8, 4, 0, 13, 9, 5, 1, 14, 10, 6, 2, 15, 11, 7, 3,
                                          12, 8, 4, 0, 13, 9, 5, 1, 14, 10, 6, 2, 15, 11, 7, 3);
  const __m256i pair = _mm256_setr_epi32(4, 0, 5, 1, 6, 2, 7, 3);
  const __m256i identity = _mm256_set1_epi64x(0x8040201008040201LL);
  __m256i rows = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(block, gather), pair);
  return _mm256_gf2p8affine_epi64_epi8(identity, rows, 0);
}

__attribute__((target("avx2,gfni"))) void runVector256(const std::uint8_t* in, std::uint8_t* out,
                                                        std::size_t blocks) {
  for (std::size_t n = 0; n < blocks; ++n) {
    __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * n));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * n), transformVector(block));
  }
}

__attribute__((target("avx2,gfni"))) void runVector512(const std::uint8_t* in, std::uint8_t* out,
                                                        std::size_t blocks) {
  for (std::size_t n = 0; n < blocks; ++n) {
    __m256i a = transformVector(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 64 * n)));
    __m256i b = transformVector(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 64 * n + 32)));
    // Interleave the halves' qwords: A0 B0 A1 B1 | A2 B2 A3 B3.
    __m256i low = _mm256_unpacklo_epi64(a, b);   // A0 B0 | A2 B2
    __m256i high = _mm256_unpackhi_epi64(a, b);  // A1 B1 | A3 B3
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * n), _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * n + 32), _mm256_permute2x128_si256(low, high, 0x31));
  }
}

void block256Vector(const std::uint8_t* in, std::uint8_t* out) { runVector256(in, out, 1); }
void block512Vector(const std::uint8_t* in, std::uint8_t* out) { runVector512(in, out, 1); }

constexpr Implementation kVector = {"gfni", block256Vector, block512Vector, runVector256, runVector512};

const Implementation& chosen() {
  static const Implementation& implementation =
      (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni")) ? kVector : kPortable;
  return implementation;
}

}  // namespace
}  // namespace shfl
#else
namespace shfl {
namespace {
const Implementation& chosen() { return kPortable; }
}  // namespace
}  // namespace shfl
#endif

namespace shfl {
namespace {

int shuffleWith(const Implementation& impl, const void* source, void* destination, std::size_t size,
                int variant) {
  const auto src = reinterpret_cast<std::uintptr_t>(source);
  const auto dst = reinterpret_cast<std::uintptr_t>(destination);
  // Any shared byte is an overlap: a destination that starts on the source's last byte would
  // overwrite the next source block before it is read.
  if (src != dst && size > 0 && dst < src + size && src < dst + size) return -1;
  const std::size_t blockSize = variant == kShuffleVariant512 ? 64 : 32;
  if (src % 4 != 0 || size % blockSize != 0) return -1;
  const auto* in = static_cast<const std::uint8_t*>(source);
  auto* out = static_cast<std::uint8_t*>(destination);
  if (blockSize == 64)
    impl.run512(in, out, size / 64);
  else
    impl.run256(in, out, size / 32);
  return 0;
}

}  // namespace

void transform256(const std::uint8_t* in, std::uint8_t* out) { chosen().block256(in, out); }
void transform512(const std::uint8_t* in, std::uint8_t* out) { chosen().block512(in, out); }

void transform256BitByBit(const std::uint8_t* in, std::uint8_t* out) {
  std::uint8_t result[32] = {};
  for (int r = 0; r < 32; ++r)
    for (int j = 0; j < 8; ++j)
      if (in[r] & (1u << j)) {
        const int i = r / 4, k = r % 4;
        result[8 * k + j] = static_cast<std::uint8_t>(result[8 * k + j] | (1u << i));
      }
  std::memcpy(out, result, 32);
}

const char* implementationName() { return chosen().name; }

int shufflePortable(const void* source, void* destination, std::size_t size, int variant) {
  return shuffleWith(kPortable, source, destination, size, variant);
}

}  // namespace shfl

int SHFL_shuffle(const void* source, void* destination, std::size_t size, int variant) {
  return shfl::shuffleWith(shfl::chosen(), source, destination, size, variant);
}
