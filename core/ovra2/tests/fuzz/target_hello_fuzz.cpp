// The target hello from fuzzed host, port and initial data, bare and framed in its record: the
// fields must decode back to what went in, and input too large for the length fields must be
// refused with its own error, never cut.
#include "ovra2/records.hpp"
#include "support/fuzz_input.hpp"

using namespace tessel::ovra2;
using tessel::Bytes;
using testing_support::FuzzInput;

namespace {

std::size_t be16(const Bytes& b, std::size_t at) {
    return std::size_t{b[at]} << 8 | b[at + 1];
}

void check_decodes(const Bytes& at2, const TargetHelloRequest& r) {
    FUZZ_CHECK(at2.size() >= 27);
    FUZZ_CHECK(at2[0] == 'A' && at2[1] == 'T' && at2[2] == '2' && at2[3] == 0 && at2[4] == 2);
    FUZZ_CHECK(std::equal(r.client_id.begin(), r.client_id.end(), at2.begin() + 5));
    std::size_t at = 21;
    const std::size_t host_len = be16(at2, at);
    at += 2;
    FUZZ_CHECK(host_len == r.host.size() && at2.size() - at >= host_len + 4);
    FUZZ_CHECK(std::equal(r.host.begin(), r.host.end(), at2.begin() + static_cast<std::ptrdiff_t>(at),
                          [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; }));
    at += host_len;
    FUZZ_CHECK(be16(at2, at) == r.port);
    at += 2;
    const std::size_t data_len = be16(at2, at);
    at += 2;
    FUZZ_CHECK(data_len == r.initial_data.size() && at2.size() == at + data_len);
    FUZZ_CHECK(std::equal(r.initial_data.begin(), r.initial_data.end(), at2.begin() + static_cast<std::ptrdiff_t>(at)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::uint8_t shape = in.u8();
    TargetHelloRequest r;
    r.client_id = in.array<16>();
    r.port = in.u16();
    // Lengths near and past the 16-bit limits come from the shape byte; content from the input.
    std::string host;
    Bytes initial;
    if (shape & 1) {
        host.assign(std::size_t{in.u16()} + (shape & 2 ? 0x10000 : 0), 'h');
        initial.assign(std::size_t{in.u16()} + (shape & 4 ? 0x10000 : 0), 0x5a);
    } else {
        const auto h = in.short_piece();
        host.assign(h.begin(), h.end());
        const auto d = in.rest();
        initial.assign(d.begin(), d.end());
    }
    r.host = host;
    r.initial_data = initial;

    const bool fits = host.size() <= 0xffff && initial.size() <= 0xffff;
    const auto bare = build_target_hello(r);
    FUZZ_CHECK(bare.has_value() == fits);
    if (bare) check_decodes(*bare, r);

    const auto framed = frame_target_hello(r);
    if (!fits) {
        FUZZ_CHECK(!framed && framed.error().text == "target hello too large");
        return 0;
    }
    if (bare->size() > 0xffff) {
        FUZZ_CHECK(!framed && framed.error().text == "record too large");
        return 0;
    }
    FUZZ_CHECK(framed.has_value());
    const Bytes& rec = *framed;
    FUZZ_CHECK(rec.size() == record_header_size + bare->size());
    FUZZ_CHECK(rec[0] == record_type_application && rec[1] == 3 && rec[2] == 3);
    FUZZ_CHECK(be16(rec, 3) == bare->size());
    FUZZ_CHECK(std::equal(bare->begin(), bare->end(), rec.begin() + record_header_size));
    return 0;
}
