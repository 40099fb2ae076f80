// Data frames under a fixed key. A script from the input seals frames and hands them to the
// opener whole, cut, extended, altered or out of turn: only an unchanged frame in its turn may
// open, it must give back its plaintext, and the counter moves on success only. Raw input is
// opened as well and must fail with one of the three texts.
#include "morph/protocol.hpp"
#include "support/fuzz_input.hpp"

using namespace tessel::morph;
using tessel::Bytes;
using testing_support::FuzzInput;

namespace {

Key fixed_key() {
    Key k{};
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(0xA0 + i);
    return k;
}

bool known_error(const std::string& text) {
    return text == "frame too short" || text == "frame too large" || text == "s2c aead open";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const Key key = fixed_key();
    Nonce base{};
    const auto b = in.array<12>();
    std::copy(b.begin(), b.end(), base.begin());
    const std::uint64_t first = in.u64();

    auto sealer = FrameSealer::create(key, base, first);
    auto opener = FrameOpener::create(key, base, first);
    FUZZ_CHECK(sealer && opener);

    std::vector<Bytes> sealed;  // by counter offset from `first`
    std::vector<Bytes> plains;
    for (int step = 0; step < 32 && !in.empty(); ++step) {
        const std::uint8_t op = in.u8();
        switch (op % 4) {
            case 0: {  // seal the next frame
                const auto plain = in.take(std::min<std::size_t>(in.u16(), kMaxFramePlaintext));
                Bytes out(plain.size() + tessel::crypto::aead_tag_size);
                const auto before = sealer->counter();
                FUZZ_CHECK(sealer->seal_into(plain, {}, out).has_value());
                FUZZ_CHECK(sealer->counter() == before + 1);
                sealed.push_back(std::move(out));
                plains.emplace_back(plain.begin(), plain.end());
                break;
            }
            case 1:
            case 2: {  // deliver a sealed frame, maybe changed
                if (sealed.empty()) break;
                const std::size_t pick = in.u8() % sealed.size();
                Bytes msg = sealed[pick];
                const std::uint8_t change = in.u8();
                bool intact = true;
                if (change & 1) {
                    msg[in.u16() % msg.size()] ^= static_cast<std::uint8_t>(change | 1);
                    intact = false;
                } else if (change & 2) {
                    msg.resize(in.u16() % msg.size());
                    intact = false;
                } else if (change & 4) {
                    msg.push_back(change);
                    intact = false;
                }
                const auto before = opener->counter();
                const bool in_turn = before - first == pick;
                const auto r = opener->open_in_place(msg);
                FUZZ_CHECK(r.has_value() == (intact && in_turn));
                if (r) {
                    FUZZ_CHECK(*r == plains[pick].size());
                    FUZZ_CHECK(std::equal(plains[pick].begin(), plains[pick].end(), msg.begin()));
                    FUZZ_CHECK(opener->counter() == before + 1);
                } else {
                    FUZZ_CHECK(known_error(r.error().text));
                    FUZZ_CHECK(opener->counter() == before);
                }
                break;
            }
            case 3: {  // raw bytes, up to just past the largest accepted message
                Bytes msg;
                const auto raw = in.piece();
                msg.assign(raw.begin(), raw.end());
                if (op & 0x80) msg.resize(kMaxIncomingMessage + (op & 1), 0x42);
                const auto before = opener->counter();
                const auto r = opener->open_in_place(msg);
                FUZZ_CHECK(!r);
                FUZZ_CHECK(known_error(r.error().text));
                if (msg.size() < kMinIncomingMessage) FUZZ_CHECK(r.error().text == "frame too short");
                if (msg.size() > kMaxIncomingMessage) FUZZ_CHECK(r.error().text == "frame too large");
                FUZZ_CHECK(opener->counter() == before);
                break;
            }
        }
    }
    return 0;
}
