// The MRS and SRS readers, then lookups in what they loaded. The input's first byte picks MRS
// content (compressed here, since mutations of compressed bytes rarely get past the
// decompressor), an SRS body (wrapped and compressed here) or a raw file of either kind; the
// bytes after the content are names and addresses to look up. The fast and the portable domain
// walks must agree, and so must the range search and a plain scan of the ranges.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <zlib.h>
#include <zstd.h>

#include "support/fuzz_input.hpp"
#include "srs/domainset.hpp"
#include "srs/ip_range_set.hpp"
#include "srs/mrs.hpp"
#include "srs/rule_set.hpp"
#include "srs/srs.hpp"

using namespace tessel::srs;
using Bytes = std::vector<std::uint8_t>;

namespace {

void check(const char* what, bool ok) {
    if (ok) return;
    std::fprintf(stderr, "rule set: %s\n", what);
    std::abort();
}

Bytes zstd_compress(std::span<const std::uint8_t> content) {
    Bytes out(ZSTD_compressBound(content.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 1));
    return out;
}

Bytes srs_file(std::span<const std::uint8_t> body) {
    uLongf size = compressBound(body.size());
    Bytes out(4 + size);
    out[0] = 'S', out[1] = 'R', out[2] = 'S', out[3] = 1;
    compress2(out.data() + 4, &size, body.data(), body.size(), 1);
    out.resize(4 + size);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing_support::FuzzInput in(data, size);
    const std::uint8_t mode = in.u8() % 3;
    const auto content = in.take(in.u16());
    // Small bounds keep a hostile length from costing the fuzzer its memory limit.
    const LoadLimits limits{std::size_t{1} << 20, std::size_t{4} << 20};

    tessel::Result<RuleSetContent> loaded;
    if (mode == 0)
        loaded = read_mrs(zstd_compress(content), limits);
    else if (mode == 1)
        loaded = read_srs(srs_file(content), limits);
    else
        loaded = decode_rule_set(content, limits);
    if (!loaded) {
        check("a refusal without a reason", !loaded.error().text.empty());
        return 0;
    }

    const IpRangeSet set = normalize_ip_ranges(loaded->ranges);
    for (std::size_t i = 1; i < set.ranges.size(); ++i)
        check("ranges not normalised", set.ranges[i - 1].to < set.ranges[i].from &&
                                           std::uint64_t{set.ranges[i - 1].to} + 1 < set.ranges[i].from);
    while (in.remaining() > 0) {
        if (in.flag()) {
            const auto name = testing_support::as_text(in.short_piece());
            if (loaded->domains)
                check("domain walks disagree",
                      domain_lookup(*loaded->domains, name) == domain_lookup_portable(*loaded->domains, name));
        } else {
            const std::uint32_t address = std::uint32_t{in.u16()} << 16 | in.u16();
            bool scanned = false;
            for (const IpRange& r : loaded->ranges) scanned |= r.from <= address && address <= r.to;
            check("range search disagrees with a scan", range_lookup(set, address) == scanned);
        }
    }
    return 0;
}
