/*
 * Packs the CPU flags into 32-bit words, lowest CPU in the lowest bit, and prints them from the
 * highest word down.
 */
#include "cpu_mask.hpp"

#include <cstdint>
#include <cstdio>

namespace platform {

std::string cpu_mask_text(const std::vector<bool>& cpus) {
    std::size_t words = (cpus.size() + 31) / 32;
    // An empty list still needs one word, so that it gives "0".
    if (words == 0) words = 1;
    std::vector<std::uint32_t> bits(words, 0);
    for (std::size_t i = 0; i < cpus.size(); ++i)
        if (cpus[i]) bits[i / 32] |= std::uint32_t{1} << (i % 32);
    // Leading empty words say nothing.
    while (words > 1 && bits[words - 1] == 0) --words;
    std::string out;
    char word[9];
    for (std::size_t w = words; w-- > 0;) {
        // Only the first word printed goes without padding: CPUs 0 and 33 give "2,00000001".
        std::snprintf(word, sizeof word, w + 1 == words ? "%x" : "%08x", bits[w]);
        if (!out.empty()) out += ',';
        out += word;
    }
    return out;
}

}  // namespace platform
