/*
 * Generates a repeatable byte stream from a seed, sends or receives it over a socket in chunks,
 * and hashes it on the way. A receiver's digest is meant to be compared with the sender's, or with
 * pattern_digest for the same seed and total, which needs no socket. The calls block, and
 * set_io_limit bounds how long each one waits.
 */
#include "support/byte_stream.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace testing_support {

namespace {

// Good for one digest: after finish the context takes no more updates.
class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 init");
    }
    void update(const std::uint8_t* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
    Sha256Digest finish() {
        Sha256Digest out{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
        return out;
    }

  private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Part of the pattern's definition, not just a buffer size: send_pattern and pattern_digest must
// split the stream alike to get the same bytes, for the reason given at Pattern::fill.
constexpr std::size_t kChunk = 256 * 1024;

}  // namespace

// The bytes depend on how the calls are split, because the tail loop draws a value even when no
// tail is left. Filling 16 bytes draws three values and uses two, so two fills of 8 bytes differ
// from one of 16.
void Pattern::fill(std::span<std::uint8_t> out) {
    std::size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
        const std::uint64_t v = next();
        std::memcpy(out.data() + i, &v, 8);
    }
    // `i` is a multiple of 8 here, so i % 8 counts from 0 and takes the value's bytes lowest
    // first.
    for (const std::uint64_t v = next(); i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(v >> (8 * (i % 8)));
}

std::uint64_t Pattern::next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// A limit of zero means no timeout to the socket layer, so it removes the bound.
void set_io_limit(int fd, std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// `bytes` counts only chunks sent in full; the error text adds the part of the current chunk that
// went out. After an error the digest stays all zeros.
Leg send_pattern(int fd, std::uint64_t seed, std::uint64_t total) {
    Leg leg;
    Sha256 hash;
    Pattern pattern(seed);
    std::vector<std::uint8_t> buf(kChunk);
    while (leg.bytes < total) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - leg.bytes));
        pattern.fill(std::span(buf.data(), n));
        hash.update(buf.data(), n);
        for (std::size_t off = 0; off < n;) {
            // One send may take only part of the chunk, hence the inner loop. MSG_NOSIGNAL turns a
            // closed peer into an error return instead of a SIGPIPE that would end the process.
            const ssize_t w = ::send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
            if (w <= 0) {
                leg.error = fmt::format("send after {} bytes: {}", leg.bytes + off, std::strerror(errno));
                return leg;
            }
            off += static_cast<std::size_t>(w);
        }
        leg.bytes += n;
    }
    leg.digest = hash.finish();
    return leg;
}

// Never asks for more than is still missing, so data beyond `total` stays in the socket. On an
// early end the digest still covers the bytes that arrived.
Leg receive_exactly(int fd, std::uint64_t total) {
    Leg leg;
    Sha256 hash;
    std::vector<std::uint8_t> buf(kChunk);
    while (leg.bytes < total) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - leg.bytes));
        const ssize_t n = ::recv(fd, buf.data(), want, 0);
        if (n <= 0) {
            leg.error = fmt::format("recv after {} bytes: {}", leg.bytes,
                                    n == 0 ? "end of stream" : std::strerror(errno));
            break;
        }
        hash.update(buf.data(), static_cast<std::size_t>(n));
        leg.bytes += static_cast<std::uint64_t>(n);
    }
    leg.digest = hash.finish();
    return leg;
}

// Mirrors the chunking of send_pattern: a total of 300000 is filled as 262144 and then 37856
// bytes.
Sha256Digest pattern_digest(std::uint64_t seed, std::uint64_t total) {
    Sha256 hash;
    Pattern pattern(seed);
    std::vector<std::uint8_t> buf(kChunk);
    for (std::uint64_t done = 0; done < total;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - done));
        pattern.fill(std::span(buf.data(), n));
        hash.update(buf.data(), n);
        done += n;
    }
    return hash.finish();
}

}  // namespace testing_support
