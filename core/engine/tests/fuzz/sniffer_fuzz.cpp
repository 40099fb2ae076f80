// The first-bytes sniffer over arbitrary client bytes: the TLS ClientHello reader and the HTTP
// Host reader. A verdict on a prefix must not turn into another verdict once more bytes arrive
// (the sniffer stops reading at the first one), and a name found is one the validators give back
// unchanged. The HTTP reader asks for more while the whole buffer is not UTF-8, so for it a
// verdict may still turn into a request for more. The TLS reader takes the bytes as they come,
// so a hello whose extensions run past its first record may read differently once the next
// record's bytes are there: the rule holds for prefixes within the first record.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/sniffer.hpp"
#include "support/fuzz_input.hpp"

using namespace tessel::engine;
using tessel::ByteView;

namespace {

void check(const char* what, bool ok) {
    if (ok) return;
    std::fprintf(stderr, "sniffer: %s\n", what);
    std::abort();
}

void probe(SniffProbe (*sniff)(ByteView), ByteView bytes, std::size_t cut, bool http) {
    const SniffProbe whole = sniff(bytes);
    if (whole.kind == SniffProbe::Kind::Found) {
        if (http)
            check("HTTP host does not read back", parse_host_value(whole.value) == whole.value);
        else
            check("TLS name does not validate", validate_sniffed_host(whole.value) == whole.value);
    }
    const SniffProbe prefix = sniff(bytes.first(std::min(cut, bytes.size())));
    if (prefix.kind == SniffProbe::Kind::NeedMore || (http && whole.kind == SniffProbe::Kind::NeedMore)) return;
    if (!http && bytes.size() >= 5 && bytes.size() > 5 + (std::size_t{bytes[3]} << 8 | bytes[4])) return;
    check("verdict on a prefix changed", prefix.kind == whole.kind && prefix.value == whole.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing_support::FuzzInput in(data, size);
    const std::size_t cut = in.u16();
    const ByteView bytes = in.rest();
    probe(sniff_tls_sni, bytes, cut, false);
    probe(sniff_http_host, bytes, cut, true);
    const std::string_view text = testing_support::as_text(bytes);
    if (auto host = validate_sniffed_host(text)) check("validation not idempotent", validate_sniffed_host(*host) == host);
    (void)parse_host_value(text);
    return 0;
}
