/*
 * Turns a node's settings into one text key. config_node_key gathers four texts, node_fingerprint
 * streams them through Sip13, and join_node_key writes the resulting number as the last of eight
 * fields. The hash state is a local object in each call, so calls share nothing. The order of the
 * fields and of the hashed texts is part of the key: changing either gives the same node a
 * different key.
 */
#include "tessel/dial/node_key.hpp"

#include <array>
#include <bit>

#include <fmt/format.h>

#include "config/config.hpp"

namespace tessel {
namespace {

// SipHash with one compression round and three finalisation rounds, streamed: the texts are
// fed without first being joined.
class Sip13 {
  public:
    void update(std::span<const std::uint8_t> bytes) {
        for (auto b : bytes) {
            // Bytes fill tail_ from the low end and are absorbed eight at a time, so splitting the
            // input over several calls does not change the hash. After 10 bytes one word is
            // absorbed and two bytes wait in bits 0-15.
            tail_ |= static_cast<std::uint64_t>(b) << (8 * (length_ & 7));
            ++length_;
            if ((length_ & 7) == 0) {
                absorb(tail_);
                tail_ = 0;
            }
        }
    }
    std::uint64_t finish() {
        // The last word holds the 0 to 7 leftover bytes below and the length modulo 256 in its top
        // byte. It alters the state, so finish is called once, after the last update.
        absorb(tail_ | (static_cast<std::uint64_t>(length_ & 0xFF) << 56));
        v2_ ^= 0xFF;
        for (int r = 0; r < 3; ++r)
            round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

  private:
    void round() {
        v0_ += v1_, v1_ = std::rotl(v1_, 13), v1_ ^= v0_, v0_ = std::rotl(v0_, 32);
        v2_ += v3_, v3_ = std::rotl(v3_, 16), v3_ ^= v2_;
        v0_ += v3_, v3_ = std::rotl(v3_, 21), v3_ ^= v0_;
        v2_ += v1_, v1_ = std::rotl(v1_, 17), v1_ ^= v2_, v2_ = std::rotl(v2_, 32);
    }
    void absorb(std::uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }

    // The initialisation constants xor an all-zero key.
    std::uint64_t v0_ = 0x736f6d6570736575ULL;
    std::uint64_t v1_ = 0x646f72616e646f6dULL;
    std::uint64_t v2_ = 0x6c7967656e657261ULL;
    std::uint64_t v3_ = 0x7465646279746573ULL;
    std::uint64_t tail_ = 0;
    std::uint64_t length_ = 0;
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> bytes) {
    Sip13 h;
    h.update(bytes);
    return h.finish();
}

std::uint64_t node_fingerprint(std::span<const std::string_view> texts) {
    // The end mark keeps neighbouring texts apart: "ab", "c" feeds ab FF c FF, while "a", "bc"
    // feeds a FF bc FF. An empty text still adds its mark.
    static constexpr std::uint8_t kEnd[] = {0xFF};
    Sip13 h;
    for (auto t : texts) {
        h.update(bytes_of(t));
        h.update(kEnd);
    }
    return h.finish();
}

std::string join_node_key(std::string_view kind, std::uint64_t node_id, std::string_view server,
                          std::uint16_t port, std::string_view sni, std::string_view sni_root,
                          std::string_view api_path, std::uint64_t fingerprint) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", kind, node_id, server, port, sni, sni_root, api_path,
                       fingerprint);
}

std::string config_node_key(const config::Config& c) {
    const std::array<std::string_view, 4> secrets{c.password, c.psk, c.ovra_v2_edge_psk, c.morph_static_pub};
    return join_node_key(config::normalize_node_kind(c.type), c.node_id, c.server, c.server_port, c.sni,
                    c.morph_sni_root, c.morph_api_path, node_fingerprint(secrets));
}

}  // namespace tessel
