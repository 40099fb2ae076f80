// The command-line splitter and scanner over arbitrary text. The UTF-8 and the UTF-16 splitter
// must cut the same text at the same places, and what the joiner and the quoter write must
// split back into the arguments they were given.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tessel/cmdline.hpp"

using namespace tessel;

namespace {

void check(const char* what, bool ok) {
    if (ok) return;
    std::fprintf(stderr, "command line: %s\n", what);
    std::abort();
}

// Each byte as one UTF-16 unit: the rules only look at ASCII, so the cuts fall alike.
std::u16string widened(std::string_view s) {
    std::u16string out;
    for (unsigned char c : s) out.push_back(c);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> args = split_command_line(text);
    check("no program path", !args.empty());

    const std::vector<std::u16string> wide = split_command_line(widened(text));
    check("the UTF-16 split has another count", wide.size() == args.size());
    for (std::size_t i = 0; i < args.size() && i < wide.size(); ++i)
        check("the UTF-16 split cuts elsewhere", wide[i] == widened(args[i]));

    check("a program path with a quote", args[0].find('"') == std::string::npos);
    check("the joined line splits differently", split_command_line(join_argv_windows(args)) == args);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::vector<std::string> want{"p", args[i]};
        check("a quoted argument splits differently", split_command_line("p " + quote_windows_argument(args[i])) == want);
    }
    (void)scan_arguments(args);
    return 0;
}
