#include "srs/domainset.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "runtime/utf8.hpp"

namespace tessel::srs {

namespace {

constexpr std::uint8_t kStar = 0x2A;  // exactly one name label
constexpr std::uint8_t kPlus = 0x2B;  // everything below the node
constexpr std::uint8_t kDot = 0x2E;
constexpr std::uint8_t kSubtree = 0x0D;   // the node and every name below it
constexpr std::uint8_t kBoundary = 0x0A;  // a domain boundary

// A name read backwards: key byte i is name byte n-1-i.
struct ReversedKey {
    std::string_view name;
    std::size_t size() const { return name.size(); }
    std::uint8_t operator[](std::size_t i) const {
        return static_cast<std::uint8_t>(name[name.size() - 1 - i]);
    }
};

// Eight bytes at a time: these scans run ahead of every lookup.
constexpr std::uint64_t kHighBits = 0x8080808080808080;
constexpr std::uint64_t kLowBits = 0x7F7F7F7F7F7F7F7F;
constexpr std::uint64_t kByteOnes = 0x0101010101010101;

std::uint64_t load64(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

bool has_non_ascii(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8)
        if (load64(s.data() + i) & kHighBits) return true;
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return true;
    return false;
}

// Whether any byte is an ASCII capital or not ASCII at all.
bool needs_lowering(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        const std::uint64_t w = load64(s.data() + i);
        // Per byte, without carries: bit 7 of at_least_a is set from 'A' up, of past_z from '['.
        const std::uint64_t low = w & kLowBits;
        const std::uint64_t at_least_a = low + (0x80 - 'A') * kByteOnes;
        const std::uint64_t past_z = low + (0x80 - 'Z' - 1) * kByteOnes;
        if (((at_least_a & ~past_z) | w) & kHighBits) return true;
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* out) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    std::size_t len;
    char32_t cp;
    if (b0 < 0x80) {
        *out = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    *out = cp;
    return len;
}

bool valid_utf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_sequence(s, i, &cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

char32_t lower_code_point(char32_t c) {
    const auto even_to_odd = [c](char32_t lo, char32_t hi) { return c >= lo && c <= hi && c % 2 == lo % 2; };
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c < 0x80) return c;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
    if (even_to_odd(0x100, 0x12E) || even_to_odd(0x132, 0x136) || even_to_odd(0x139, 0x147) ||
        even_to_odd(0x14A, 0x176) || even_to_odd(0x179, 0x17D))
        return c + 1;
    if (c == 0x178) return 0xFF;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (even_to_odd(0x460, 0x480) || even_to_odd(0x48A, 0x4BE) || even_to_odd(0x1E00, 0x1E94) ||
        even_to_odd(0x1EA0, 0x1EFE))
        return c + 1;
    if (c >= 0x531 && c <= 0x556) return c + 48;
    if (c == 0x2126) return 0x3C9;  // ohm sign
    if (c == 0x212A) return 'k';    // kelvin sign
    if (c == 0x212B) return 0xE5;   // angstrom sign
    if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
    return c;
}

// Where the scan of one node's labels ended.
enum class Scan { Descended, Matched, Ended };

// Bit i set where label i of a chunk equals the key byte, or one of two special labels.
struct ChunkMasks {
    unsigned key;
    unsigned first;
    unsigned second;
};
constexpr unsigned kChunk = 16;
constexpr unsigned kNone = 1u << kChunk;  // sentinel above every chunk bit

// `n` labels at `p` (n <= 16); 16 bytes are readable there thanks to the label padding.
ChunkMasks chunk_masks(const std::uint8_t* p, unsigned n, std::uint8_t key, std::uint8_t first,
                       std::uint8_t second) {
    const unsigned valid = (1u << n) - 1;
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto eq = [&](std::uint8_t c) {
        return static_cast<unsigned>(
                   _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(c))))) &
               valid;
    };
    return {eq(key), eq(first), eq(second)};
#else
    ChunkMasks m{0, 0, 0};
    for (unsigned i = 0; i < n; ++i) {
        m.key |= unsigned{p[i] == key} << i;
        m.first |= unsigned{p[i] == first} << i;
        m.second |= unsigned{p[i] == second} << i;
    }
    return m;
#endif
}

unsigned lowest(unsigned mask) {
    return static_cast<unsigned>(std::countr_zero(mask | kNone));
}

}  // namespace

namespace portable {
namespace {
unsigned bit_count(std::uint64_t x) {
    return popcount64(x);
}
unsigned bit_select(std::uint64_t word, unsigned r) {
    return select_in_word(word, r);
}
#include "srs/domain_walk.inl"
}  // namespace
}  // namespace portable

#if defined(__x86_64__) && defined(__GNUC__)
#define TESSEL_SRS_X86_FAST 1
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("popcnt,bmi,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("popcnt,bmi,bmi2")
#endif
namespace fast {
namespace {
unsigned bit_count(std::uint64_t x) {
    return static_cast<unsigned>(__builtin_popcountll(x));
}
unsigned bit_select(std::uint64_t word, unsigned r) {
    return static_cast<unsigned>(__builtin_ctzll(_pdep_u64(std::uint64_t{1} << r, word)));
}
#include "srs/domain_walk.inl"
}  // namespace
}  // namespace fast
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

namespace {

struct Walkers {
    bool (*mrs)(const DomainSet&, ReversedKey);
    bool (*srs)(const DomainSet&, ReversedKey);
};

constexpr Walkers kPortable{portable::lookup_mrs, portable::lookup_srs};

#if TESSEL_SRS_X86_FAST
// Bit deposit is microcoded, and slower than the portable code, on AMD processors before
// family 19h.
bool fast_bits_usable() {
    if (!__builtin_cpu_supports("popcnt") || !__builtin_cpu_supports("bmi2")) return false;
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return false;
    const bool amd = ebx == 0x68747541 && edx == 0x69746e65 && ecx == 0x444d4163;  // "AuthenticAMD"
    if (!amd) return true;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const unsigned base = (eax >> 8) & 0xF;
    const unsigned family = base == 0xF ? base + ((eax >> 20) & 0xFF) : base;
    return family >= 0x19;
}
#endif

const Walkers& walkers() {
#if TESSEL_SRS_X86_FAST
    static const Walkers chosen =
        fast_bits_usable() ? Walkers{fast::lookup_mrs, fast::lookup_srs} : kPortable;
    return chosen;
#else
    return kPortable;
#endif
}

// Puts the name in key form for the set's origin and runs the walk.
bool lookup_with(const DomainSet& set, std::string_view name, const Walkers& walk) {
    if (set.origin() == TrieOrigin::Srs) {
        // Names with multi-byte characters reverse into invalid UTF-8 and become the empty key.
        if (has_non_ascii(name)) {
            const std::string reversed(name.rbegin(), name.rend());
            if (!valid_utf8(reversed)) name = {};
        }
        return walk.srs(set, ReversedKey{name});
    }
    if (!needs_lowering(name)) return walk.mrs(set, ReversedKey{name});
    const std::string lowered = unicode_lower(name);
    return walk.mrs(set, ReversedKey{lowered});
}

}  // namespace

std::string unicode_lower(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    char32_t cp;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t len = utf8_sequence(name, i, &cp);
        if (len == 0) {
            out += name[i++];
            continue;
        }
        append_utf8(out, lower_code_point(cp));
        i += len;
    }
    return out;
}

bool domain_lookup(const DomainSet& set, std::string_view name) {
    return lookup_with(set, name, walkers());
}

bool domain_lookup_portable(const DomainSet& set, std::string_view name) {
    return lookup_with(set, name, kPortable);
}

}  // namespace tessel::srs

#undef TESSEL_SRS_X86_FAST
