// A received datagram of any bytes: the envelope check against an independent reading of its
// header, then the whole receive path, which must fail with one of its three texts (a datagram
// not sealed under the key cannot open) and never read past the datagram.
#include "ovra2/datagram.hpp"
#include "support/fuzz_input.hpp"

using namespace tessel::ovra2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so a read past the end is caught.
    const std::vector<std::uint8_t> d(data, data + size);
    const auto body = datagram_body(d);
    const bool cookie = size >= 8 && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xa4 && d[7] == 0x42;
    const std::size_t announced = size >= 4 ? (std::size_t{d[2]} << 8 | d[3]) : 0;
    const bool valid = size >= envelope_header_size && cookie && size - envelope_header_size >= announced;
    FUZZ_CHECK(body.has_value() == valid);
    if (body) FUZZ_CHECK(body->data() == d.data() + envelope_header_size && body->size() == announced);

    static const std::array<std::uint8_t, 32> key_bytes{};
    const AeadKey key(key_bytes);
    const auto got = open_udp_datagram(key, d);
    if (!got) {
        const auto& text = got.error().text;
        FUZZ_CHECK(text == (valid ? "ovra2 aead open failed" : "bad ovra2 datagram envelope"));
    }
    return 0;
}
