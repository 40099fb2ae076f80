/*
 * Gives the packet-side tests a session without a driver and packets whose every header field can
 * be set. A test pushes packets in; the pump takes them with try_receive() and blocks in
 * wait_readable() when there are none, and whatever it sends is kept for inspection. One mutex
 * guards the session's state and one condition variable serves both the waiting pump and a waiting
 * test. The builder and the verifiers share one checksum routine, independent of the engine's, so
 * a mistake in the engine's sums is not mirrored here.
 */
#pragma once
// What the packet-side tests share: a fake packet session, packets built field by field, and a
// checksum routine of the tests' own to judge the engine's checksums by.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/tun/writer_channel.hpp"
#include "platform/tun_device.hpp"

namespace tun_test {

using Packet = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A session with a queue of packets from the "adapter" and a record of what was sent into it.
class FakeTunSession : public platform::TunSession {
  public:
    void push(Packet p) {
        {
            std::lock_guard lock(mu_);
            inbound_.push_back(std::move(p));
        }
        // All waiters are woken, because wait_readable() and wait_sent() share the condition
        // variable and waking one might pick the wrong one.
        cv_.notify_all();
    }
    // The error stays set, so each later wait on an empty queue fails with it too.
    void fail_waits_with(tessel::IoError e) {
        {
            std::lock_guard lock(mu_);
            wait_error_ = std::move(e);
        }
        cv_.notify_all();
    }
    // The next `n` sends fail as a full ring would.
    void refuse_sends(int n) {
        std::lock_guard lock(mu_);
        refuse_ = n;
    }
    // Returns a copy made under the lock, since the sending thread may still be appending.
    std::vector<Packet> sent() {
        std::lock_guard lock(mu_);
        return sent_;
    }
    // Waits (up to a generous bound) until `n` packets were sent.
    bool wait_sent(std::size_t n) {
        std::unique_lock lock(mu_);
        // False after ten seconds, so a packet that never comes fails the test and does not hang
        // it.
        return cv_.wait_for(lock, 10s, [&] { return sent_.size() >= n; });
    }
    int shutdowns() {
        std::lock_guard lock(mu_);
        return shutdowns_;
    }

    // Never blocks and does not look at shutdown or errors; those are reported by wait_readable().
    tessel::Result<Receive> try_receive(std::vector<std::uint8_t>& buffer) override {
        std::lock_guard lock(mu_);
        if (inbound_.empty()) return Receive::Empty;
        buffer = std::move(inbound_.front());
        inbound_.pop_front();
        return Receive::Packet;
    }
    tessel::Status wait_readable() override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !inbound_.empty() || shutdown_ || wait_error_; });
        // Shutdown comes first, even with packets queued. A shutdown set before the wait began is
        // not lost, and it ends one wait. Queued packets in turn come before a wait error.
        if (shutdown_) {
            shutdown_ = false;  // auto-reset
            return std::unexpected(tessel::IoError(tessel::ErrorKind::Interrupted, "shutdown"));
        }
        if (inbound_.empty() && wait_error_) return std::unexpected(*wait_error_);
        return {};
    }
    tessel::Status send(std::span<const std::uint8_t> packet) override {
        {
            std::lock_guard lock(mu_);
            // A refused packet is not recorded and wakes nobody.
            if (refuse_ > 0) {
                --refuse_;
                return std::unexpected(tessel::IoError::other("ring full"));
            }
            sent_.emplace_back(packet.begin(), packet.end());
        }
        cv_.notify_all();
        return {};
    }
    tessel::Status set_shutdown() override {
        {
            std::lock_guard lock(mu_);
            shutdown_ = true;
            // Counts calls, including one made while the flag is still up.
            ++shutdowns_;
        }
        cv_.notify_all();
        return {};
    }

  private:
    // Guards all the members below.
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Packet> inbound_;
    std::vector<Packet> sent_;
    std::optional<tessel::IoError> wait_error_;
    bool shutdown_ = false;
    int refuse_ = 0;
    int shutdowns_ = 0;
};

// The Internet checksum written plainly: 32-bit accumulation over byte pairs, folded at the end.
inline std::uint16_t reference_checksum(const std::vector<std::uint8_t>& bytes) {
    // 32 bits are enough: a packet of 65535 bytes has at most 32768 words, whose sum stays below
    // 2^32.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        // An odd last byte becomes the high half of a word padded with zero, as the checksum rules
        // require.
        std::uint32_t word = std::uint32_t{bytes[i]} << 8;
        if (i + 1 < bytes.size()) word |= bytes[i + 1];
        sum += word;
    }
    // One fold may carry again: 0x1FFFF becomes 0x10000 and then 1.
    while (sum > 0xFFFF)
        sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// The low nibble counts 32-bit words, so 0x45 gives 5 * 4 = 20 bytes.
inline std::size_t ihl(const Packet& p) {
    return std::size_t{p[0] & 0x0Fu} * 4;
}
inline std::uint16_t be16(const Packet& p, std::size_t at) {
    return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}
inline std::uint32_t be32(const Packet& p, std::size_t at) {
    return (std::uint32_t{be16(p, at)} << 16) | be16(p, at + 2);
}
inline std::string address_at(const Packet& p, std::size_t at) {
    return std::to_string(p[at]) + "." + std::to_string(p[at + 1]) + "." + std::to_string(p[at + 2]) + "." +
           std::to_string(p[at + 3]);
}
// The ports start where the IP header ends, so this also holds for packets with options.
inline std::string source(const Packet& p) {
    return address_at(p, 12) + ":" + std::to_string(be16(p, ihl(p)));
}
inline std::string destination(const Packet& p) {
    return address_at(p, 16) + ":" + std::to_string(be16(p, ihl(p) + 2));
}

// Whether the header checksum verifies (the sum over the header with its checksum is 0).
inline bool ip_checksum_ok(const Packet& p) {
    return reference_checksum(Packet(p.begin(), p.begin() + ihl(p))) == 0;
}
// The same for TCP, over its pseudo header and the segment up to the IP total length.
inline bool tcp_checksum_ok(const Packet& p) {
    const std::size_t h = ihl(p);
    // Uses the length field and not the vector's size, so bytes after the datagram stay out of the
    // sum. The total must be at least the header length.
    const std::size_t total = be16(p, 2);
    const std::size_t len = total - h;
    // Bytes 12 to 19 are the source and destination addresses; zero, protocol 6 and the segment
    // length complete the pseudo header.
    Packet pseudo(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 6, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
    pseudo.insert(pseudo.end(), p.begin() + h, p.begin() + total);
    return reference_checksum(pseudo) == 0;
}

struct Addr {
    std::uint8_t a, b, c, d;
};

// An IPv4 packet with valid checksums (TCP ones included for protocol 6).
struct PacketSpec {
    Addr src{10, 0, 0, 2};
    std::uint16_t sport = 51000;
    Addr dst{192, 0, 2, 7};
    std::uint16_t dport = 443;
    std::uint8_t protocol = 6;
    std::uint8_t tcp_flags = 0x02;  // SYN
    std::uint32_t seq = 0xA1000007;
    std::uint32_t ack = 0;
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> ip_options;  // a multiple of 4 bytes
    std::uint16_t fragment = 0;             // flags and offset field
    std::size_t trailing = 0;               // bytes after the datagram, as a driver might deliver
};

inline Packet build(const PacketSpec& s) {
    const std::size_t h = 20 + s.ip_options.size();
    // A protocol other than TCP or UDP gets no header of its own: the payload follows the IP
    // header and the ports are ignored.
    const std::size_t l4 = s.protocol == 6 ? 20 : s.protocol == 17 ? 8 : 0;
    const std::size_t total = h + l4 + s.payload.size();
    Packet p(total, 0);
    // Version 4 and the header length in words: 20 bytes give 0x45, 24 give 0x46. Options that are
    // not a multiple of 4 bytes would be cut off by the division.
    p[0] = static_cast<std::uint8_t>(0x40 | (h / 4));
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    p[4] = 0x12;
    p[5] = 0x34;
    p[6] = static_cast<std::uint8_t>(s.fragment >> 8);
    p[7] = static_cast<std::uint8_t>(s.fragment);
    p[8] = 64;
    p[9] = s.protocol;
    const std::uint8_t addrs[8] = {s.src.a, s.src.b, s.src.c, s.src.d, s.dst.a, s.dst.b, s.dst.c, s.dst.d};
    std::copy(addrs, addrs + 8, p.begin() + 12);
    std::copy(s.ip_options.begin(), s.ip_options.end(), p.begin() + 20);
    // Both helpers write in network byte order, high byte first.
    auto put16 = [&](std::size_t at, std::uint16_t v) {
        p[at] = static_cast<std::uint8_t>(v >> 8);
        p[at + 1] = static_cast<std::uint8_t>(v);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        put16(at, static_cast<std::uint16_t>(v >> 16));
        put16(at + 2, static_cast<std::uint16_t>(v));
    };
    if (l4) {
        put16(h, s.sport);
        put16(h + 2, s.dport);
    }
    if (s.protocol == 6) {
        put32(h + 4, s.seq);
        put32(h + 8, s.ack);
        p[h + 12] = 0x50;  // data offset 5
        p[h + 13] = s.tcp_flags;
        put16(h + 14, 64240);
    } else if (s.protocol == 17) {
        // The UDP length includes its own 8 bytes. The UDP checksum stays 0, which in IPv4 means
        // that none was computed.
        put16(h + 4, static_cast<std::uint16_t>(8 + s.payload.size()));
    }
    std::copy(s.payload.begin(), s.payload.end(), p.begin() + h + l4);
    // The checksum field is still zero here, as the sum needs, and all other header fields are
    // final. A header byte changed later would make it wrong.
    put16(10, reference_checksum(Packet(p.begin(), p.begin() + h)));
    if (s.protocol == 6) {
        // Runs after the payload is in place and before trailing bytes are added, so p.end() is
        // still the end of the segment.
        const std::size_t len = total - h;
        Packet pseudo(p.begin() + 12, p.begin() + 20);
        pseudo.insert(pseudo.end(), {0, 6, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
        pseudo.insert(pseudo.end(), p.begin() + h, p.end());
        put16(h + 16, reference_checksum(pseudo));
    }
    // Added last, outside both the total length and the checksums.
    p.insert(p.end(), s.trailing, 0xEE);
    return p;
}

// A DNS query message for `name` (no compression), class IN.
inline std::vector<std::uint8_t> dns_query(const std::string& name, std::uint16_t qtype = 1,
                                           std::uint16_t id = 0x5151) {
    // The flags 0x0100 ask for recursion, and the question count is 1.
    std::vector<std::uint8_t> m{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1,
                                0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    // Writes each label behind its length: "example.test" becomes 7, example, 4, test. The length
    // goes into one byte unchecked, so labels should keep to the 63 bytes DNS allows.
    while (start <= name.size()) {
        const auto dot = name.find('.', start);
        const auto end = dot == std::string::npos ? name.size() : dot;
        m.push_back(static_cast<std::uint8_t>(end - start));
        m.insert(m.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(end));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // The zero ends the name; the query type and class 1 follow.
    m.insert(m.end(), {0, static_cast<std::uint8_t>(qtype >> 8), static_cast<std::uint8_t>(qtype), 0, 1});
    return m;
}

}  // namespace tun_test
