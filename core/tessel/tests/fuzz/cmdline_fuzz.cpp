// The command-line splitter and scanner over arbitrary text. The UTF-8 and the UTF-16 splitter
// must cut the same text at the same places, and what the joiner and the quoter write must
// split back into the arguments they were given.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/windows_args.hpp"
#include "tessel/cmdline.hpp"

using namespace platform;
using tessel::scan_arguments;

namespace {

void check(const char* what, bool ok) {
    if (ok) return;
    std::fprintf(stderr, "command line: %s\n", what);
    std::abort();
}

// Each byte as one UTF-16 unit: the rules only look at ASCII, so the cuts fall alike.
std::u16string widened(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (unsigned char c : s) out.push_back(c);
    return out;
}

bool same_widened(std::u16string_view wide, std::string_view narrow) {
    return std::equal(wide.begin(), wide.end(), narrow.begin(), narrow.end(),
                      [](char16_t w, char n) { return w == static_cast<unsigned char>(n); });
}

}  // namespace

// Checks that allocate nothing of their own where they can: the sanitizer's allocator is most
// of the cost of a long command line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> args = split_command_line(text);
    check("no program path", !args.empty());

    const std::vector<std::u16string> wide = split_command_line(widened(text));
    check("the UTF-16 split has another count", wide.size() == args.size());
    for (std::size_t i = 0; i < args.size() && i < wide.size(); ++i)
        check("the UTF-16 split cuts elsewhere", same_widened(wide[i], args[i]));

    check("a program path with a quote", args[0].find('"') == std::string::npos);
    check("the joined line splits differently", split_command_line(join_argv_windows(args)) == args);
    std::string line;
    for (std::size_t i = 1; i < args.size(); ++i) {
        line.assign("p ");
        line += quote_windows_argument(args[i]);
        const std::vector<std::string> got = split_command_line(line);
        check("a quoted argument splits differently", got.size() == 2 && got[0] == "p" && got[1] == args[i]);
    }
    (void)scan_arguments(args);
    return 0;
}
