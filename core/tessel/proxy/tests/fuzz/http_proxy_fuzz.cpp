// The HTTP proxy's request head reader and the framing of the requests that follow on one
// connection, over arbitrary client bytes. The framer must hand on every byte exactly once
// (forwarded, or kept for the next target) and reach the same result however the bytes are cut
// into pieces.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fuzz_input.hpp"
#include "tessel/relay/http_request.hpp"

using namespace tessel;

namespace {

void check(const char* what, bool ok) {
    if (ok) return;
    std::fprintf(stderr, "http proxy: %s\n", what);
    std::abort();
}

struct Framed {
    Bytes forwarded;
    bool stopped = false;
    bool failed = false;
    Bytes rest;
    std::size_t fed = 0;
};

// Feeds `bytes` in pieces of the sizes `cuts` gives, up to the first stop or failure.
template <class Cuts>
Framed frame(ByteView bytes, Cuts cuts) {
    HttpRequestFramer framer("a:80");
    std::vector<ByteView> forward;
    Framed out;
    while (out.fed < bytes.size()) {
        const std::size_t n = std::min(cuts(), bytes.size() - out.fed);
        const auto step = framer.feed(bytes.subspan(out.fed, n), forward);
        out.fed += n;
        for (const ByteView& piece : forward) out.forwarded.insert(out.forwarded.end(), piece.begin(), piece.end());
        if (step == HttpRequestFramer::Step::Fail) {
            out.failed = true;
            return out;
        }
        if (step == HttpRequestFramer::Step::Stop) {
            out.stopped = true;
            break;
        }
    }
    out.rest = framer.take_rest();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    testing_support::FuzzInput in(data, size);
    const std::uint8_t cut_seed = in.u8();
    const ByteView bytes = in.rest();

    const auto head = parse_http_head(bytes);
    const auto end = find_head_end(bytes);
    if (head) {
        check("a head without its end", end && *end == head->size);
        check("a head longer than the limit", head->size <= kMaxRequestHead && head->size <= bytes.size());
        if (auto target = request_target(*head)) check("an empty target", !target->empty());
    }

    const Framed whole = frame(bytes, [] { return SIZE_MAX; });
    std::uint32_t state = cut_seed | 1u;
    const Framed cut = frame(bytes, [&] {
        state = state * 1103515245u + 12345u;
        return std::size_t{1} + (state >> 16) % 97;
    });
    for (const Framed* f : {&whole, &cut}) {
        if (f->failed) continue;
        Bytes all = f->forwarded;
        all.insert(all.end(), f->rest.begin(), f->rest.end());
        if (f->stopped)
            check("bytes lost or repeated at a stop", all == Bytes(bytes.begin(), bytes.begin() + f->fed));
        else
            check("forwarded bytes are not the client's",
                  f->forwarded.size() <= bytes.size() &&
                      std::equal(f->forwarded.begin(), f->forwarded.end(), bytes.begin()));
    }
    check("the cuts changed the outcome", whole.failed == cut.failed);
    if (!whole.failed) {
        check("the cuts changed where the framer stops", whole.stopped == cut.stopped);
        if (whole.stopped) {
            Bytes a = whole.rest, b = cut.rest;
            // The rest starts at the same head; a framer fed in pieces saw less past it.
            check("the cuts changed what was forwarded", whole.forwarded == cut.forwarded);
            check("the cuts changed the rest", a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin()));
        } else {
            check("the cuts changed what was forwarded", whole.forwarded == cut.forwarded);
        }
    }
    return 0;
}
