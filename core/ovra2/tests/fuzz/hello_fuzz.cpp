// The client hello record around an authentication block of any length, and the server hello
// read the way a connection reads it (a record header, then as many body bytes as it announces,
// through a stream that hands out pieces). The client hello is walked field by field: every
// length must match what follows it and the block must come back unchanged at the end.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/digest.hpp"
#include "ovra2/records.hpp"
#include "support/fuzz_input.hpp"

using namespace tessel::ovra2;
using tessel::Bytes;
using testing_support::FuzzInput;
using testing_support::PieceSource;
using testing_support::PieceStream;

namespace {

std::size_t be16(const Bytes& b, std::size_t at) {
    return std::size_t{b[at]} << 8 | b[at + 1];
}

void check_client_hello(const Bytes& rec, std::span<const std::uint8_t> auth) {
    FUZZ_CHECK(rec.size() >= record_header_size + 4);
    FUZZ_CHECK(rec[0] == record_type_handshake && rec[1] == 3 && rec[2] == 3);
    FUZZ_CHECK(be16(rec, 3) == rec.size() - record_header_size);
    FUZZ_CHECK(rec[5] == 0x01);
    const std::size_t body = std::size_t{rec[6]} << 16 | be16(rec, 7);
    FUZZ_CHECK(body == rec.size() - record_header_size - 4);
    std::size_t at = 9;
    FUZZ_CHECK(be16(rec, at) == 0x0303);
    at += 2 + 32;
    FUZZ_CHECK(rec[at] == 32);
    at += 1 + 32;
    const std::size_t suites = be16(rec, at);
    at += 2 + suites;
    const std::size_t compression = rec[at];
    at += 1 + compression;
    const std::size_t extensions = be16(rec, at);
    at += 2;
    FUZZ_CHECK(at + extensions == rec.size());
    // Each extension's length must reach exactly to the next one; the private one carries the block.
    bool found = false;
    while (at < rec.size()) {
        FUZZ_CHECK(rec.size() - at >= 4);
        const std::size_t type = be16(rec, at);
        const std::size_t len = be16(rec, at + 2);
        at += 4;
        FUZZ_CHECK(rec.size() - at >= len);
        if (type == 0xffa5) {
            FUZZ_CHECK(len == auth.size());
            FUZZ_CHECK(std::equal(auth.begin(), auth.end(), rec.begin() + static_cast<std::ptrdiff_t>(at)));
            found = true;
        }
        at += len;
    }
    FUZZ_CHECK(found);
}

// Header, then the body it announces; `complete` only when both arrived whole.
boost::asio::awaitable<void> read_server_hello(PieceStream& stream, Bytes& body, bool& complete) {
    namespace asio = boost::asio;
    std::array<std::uint8_t, record_header_size> header{};
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    body.resize(record_body_length(header));
    if (!body.empty()) {
        auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
        if (ec2) co_return;
    }
    complete = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::uint8_t mode = in.u8();

    if (mode % 3 == 0) {
        // A real authentication block from fuzzed fields under a fixed key.
        ClientAuthFields fields;
        fields.node_id = in.u16();
        fields.client_id = in.array<16>();
        fields.unix_seconds = in.u64();
        fields.random = in.array<12>();
        const EdgeKey key = in.array<32>();
        const auto auth = build_client_auth(fields, key);
        FUZZ_CHECK(auth[0] == 'A' && auth[1] == 'C' && auth[2] == '2' && auth[3] == 0 && auth[4] == 2);
        const auto mac = tessel::crypto::hmac_sha256(key, std::span(auth).first(client_auth_size - 16));
        FUZZ_CHECK(std::equal(mac.begin(), mac.begin() + 16, auth.end() - 16));
        auto rec = wrap_client_hello(auth);
        FUZZ_CHECK(rec.has_value());
        check_client_hello(*rec, auth);
        return 0;
    }
    if (mode % 3 == 1) {
        // A block of any length: wrapped whole or refused as too large, never cut.
        const std::size_t n = std::size_t{in.u16()} + (in.flag() ? 0x10000 : 0);
        const Bytes auth(n, static_cast<std::uint8_t>(in.u8()));
        auto rec = wrap_client_hello(auth);
        if (!rec) {
            FUZZ_CHECK(rec.error().text == "record too large");
            return 0;
        }
        check_client_hello(*rec, auth);
        return 0;
    }

    // The server hello: header, then the body it announces; whatever follows stays unread.
    PieceSource source(in);
    const auto content = source.content();
    boost::asio::io_context io;
    PieceStream stream(io.get_executor(), source);
    bool complete = false;
    Bytes body;
    boost::asio::co_spawn(io, read_server_hello(stream, body, complete), boost::asio::detached);
    io.run();
    const bool whole = content.size() >= record_header_size &&
                       content.size() - record_header_size >= (std::size_t{content[3]} << 8 | content[4]);
    FUZZ_CHECK(complete == whole);
    if (complete)
        FUZZ_CHECK(std::equal(body.begin(), body.end(), content.begin() + record_header_size));
    return 0;
}
