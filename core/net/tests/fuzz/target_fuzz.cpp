// The target reading over arbitrary text. What it reads must be written back as a text that
// reads to the same target, with the port as the text after the last colon gives it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "net/target.hpp"

using tessel::net::Target;

namespace {

void check(const char* what, bool ok) {
    if (ok) return;
    std::fprintf(stderr, "target: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto target = Target::parse(text);
    if (!target) return 0;
    const std::string written = target->text();
    check("the written text reads differently", Target::parse(written) == target);
    check("the port is not the last colon's", tessel::net::parse_target_port(text.substr(text.rfind(':') + 1)) ==
                                                   target->port());
    check("a name that reads as an address", Target::named(target->host_text(), target->port()) == *target);
    check("IPv6 without brackets", !target->ipv6() || written.starts_with('['));
    return 0;
}
