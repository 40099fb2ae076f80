#pragma once
// A keyed hash (SipHash-2-4) for maps whose keys come from the network: with a key drawn at
// random per map, nobody outside can pick keys that all land in one bucket.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tessel::engine {

class KeyedHash {
  public:
    // A fresh random key from the system's secure generator.
    KeyedHash();
    KeyedHash(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}

    std::uint64_t hash(std::span<const std::uint8_t> bytes) const;
    std::uint64_t hash(std::string_view text) const {
        return hash({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }

  private:
    std::uint64_t k0_;
    std::uint64_t k1_;
};

// The hasher of a map keyed by text. Transparent, so a string_view finds a std::string key
// without a copy.
struct KeyedTextHash {
    using is_transparent = void;
    KeyedHash key;
    std::size_t operator()(std::string_view s) const { return static_cast<std::size_t>(key.hash(s)); }
};

}  // namespace tessel::engine
