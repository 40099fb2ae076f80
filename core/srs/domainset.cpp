#include "srs/domainset.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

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

bool has_non_ascii(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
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

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The label lists of a sorted trie are strictly ascending, so once a label exceeds both the
// key byte and every special label, nothing later in the node can matter.
bool past_key(const DomainSet& set, std::uint8_t label, std::uint8_t key_byte, std::uint8_t last_special) {
    return set.sorted_labels() && label > key_byte && label > last_special;
}

bool lookup_mrs(const DomainSet& set, ReversedKey key) {
    const auto& labels = set.labels();
    if (labels.empty()) return false;
    if (key.size() == 0) return set.is_leaf(0);
    const std::uint64_t bits = set.bit_length();

    struct Cursor {
        std::uint64_t pos;
        std::size_t key_index;
    };
    std::vector<Cursor> cursors;  // stays unallocated unless a '*' label is met

    std::uint64_t node = 0;
    std::uint64_t pos = 0;
    std::size_t ki = 0;
    for (;;) {
        if (ki == key.size()) return set.is_leaf(node);
        const std::uint8_t b = key[ki];
        bool descended = false;
        for (; pos < bits && !set.bit(pos); ++pos) {
            const std::uint64_t li = pos - node;
            if (li >= labels.size()) return false;
            const std::uint8_t label = labels[li];
            if (label == kStar) {
                cursors.push_back({pos, ki});
            } else if (label == kPlus) {
                return true;
            } else if (label == b) {
                node = set.child(pos);
                pos = set.first_label(node);
                ++ki;
                descended = true;
                break;
            } else if (past_key(set, label, b, kPlus)) {
                break;
            }
        }
        if (descended) continue;

        // Backtrack: let the most recent '*' swallow one whole name label.
        bool resumed = false;
        while (!resumed) {
            if (cursors.empty()) return false;
            const Cursor cursor = cursors.back();
            cursors.pop_back();
            const std::uint64_t star_child = set.child(cursor.pos);
            std::size_t k = cursor.key_index;
            while (k < key.size() && key[k] != kDot)
                ++k;
            if (k == key.size()) {
                if (set.is_leaf(star_child)) return true;
                continue;
            }
            for (std::uint64_t p = set.first_label(star_child); p < bits && !set.bit(p); ++p) {
                const std::uint64_t li = p - star_child;
                if (li >= labels.size()) return false;
                if (labels[li] == kDot) {
                    node = star_child;
                    pos = p;
                    ki = k;
                    resumed = true;
                    break;
                }
            }
        }
    }
}

bool lookup_srs(const DomainSet& set, ReversedKey key) {
    const auto& labels = set.labels();
    const std::uint64_t bits = set.bit_length();
    std::uint64_t node = 0;
    std::uint64_t pos = 0;
    for (std::size_t ki = 0; ki < key.size(); ++ki) {
        const std::uint8_t b = key[ki];
        bool descended = false;
        for (; pos < bits && !set.bit(pos); ++pos) {
            const std::uint64_t li = pos - node;
            if (li >= labels.size()) return false;
            const std::uint8_t label = labels[li];
            if (label == kSubtree) return true;
            if (label == kBoundary) {
                if (b == kDot && set.is_leaf(set.child(pos))) return true;
            } else if (label == b) {
                node = set.child(pos);
                pos = set.first_label(node);
                descended = true;
                break;
            } else if (past_key(set, label, b, kSubtree)) {
                break;
            }
        }
        if (!descended) return false;
    }
    if (set.is_leaf(node)) return true;
    for (std::uint64_t p = set.first_label(node); p < bits && !set.bit(p); ++p) {
        const std::uint64_t li = p - node;
        if (li >= labels.size()) return false;
        if (labels[li] == kBoundary || labels[li] == kSubtree) return true;
    }
    return false;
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
    if (set.origin() == TrieOrigin::Srs) {
        // Names with multi-byte characters reverse into invalid UTF-8 and become the empty key.
        if (has_non_ascii(name)) {
            const std::string reversed(name.rbegin(), name.rend());
            if (!valid_utf8(reversed)) name = {};
        }
        return lookup_srs(set, ReversedKey{name});
    }
    const bool needs_lowering = std::any_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
    });
    if (!needs_lowering) return lookup_mrs(set, ReversedKey{name});
    const std::string lowered = unicode_lower(name);
    return lookup_mrs(set, ReversedKey{lowered});
}

}  // namespace tessel::srs
