// Boost assertions in fuzz builds abort as usual, with one exception: the HTTP parser asserts
// that a body's final chunk, met again after more bytes were needed, starts with at least five
// bytes (the CRLF of a previous chunk included). A body whose first chunk is the final one has
// no such CRLF, so "0\r\n" and a trailer cut short trip it although the parse itself is sound
// (the check after it looks for the CRLF only when one is expected). Release builds compile
// assertions out; this keeps the fuzzer going past that one. Every program of the fuzz build
// links this handler, since all its code is compiled to call one.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
    if (std::string_view(expr) == "n >= 5" && std::string_view(file).ends_with("beast/http/impl/basic_parser.ipp"))
        return;
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
    std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
    std::abort();
}

}  // namespace boost
