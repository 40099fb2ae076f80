#pragma once
// The fake-IP state file: one compact JSON object that lists the occupied slots of the pool.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::engine {

struct FakeIpSnapshotEntry {
    std::uint16_t slot = 0;
    std::string domain;
    bool referenced = false;

    bool operator==(const FakeIpSnapshotEntry&) const = default;
};

struct FakeIpSnapshot {
    std::uint32_t version = 1;
    std::uint64_t slots = 65536;
    std::uint64_t cursor = 2;
    std::vector<FakeIpSnapshotEntry> entries;

    bool operator==(const FakeIpSnapshot&) const = default;
};

// Members in the order version, slots, cursor, entries; no white space, no trailing newline.
// Domains must be valid UTF-8 (JSON text cannot carry anything else); quote, backslash and
// control characters are escaped.
std::string encode_fakeip_snapshot(const FakeIpSnapshot& snapshot);

// Accepts the objects in any member order (unknown members skipped, known ones at most once) or
// the positional array forms; integers only, no fractions, no signs. The error is a short reason.
std::expected<FakeIpSnapshot, std::string> decode_fakeip_snapshot(std::string_view text);

}  // namespace tessel::engine
