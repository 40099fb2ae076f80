// The Windows command-line rules: the program's own arguments and a service's stored command
// line are both read by them.

#include <gtest/gtest.h>

#include "platform/windows_args.hpp"

namespace platform {
namespace {

using Args = std::vector<std::string>;

// Each row pairs a raw line with the arguments it must give. After the program path, backslashes
// count only in front of a quote: 2n of them give n and the quote opens or closes, 2n+1 give n and
// the quote is text. So three backslashes and a quote become one backslash and a quote. Inside
// quotes, a doubled quote is one literal quote and the quoted part goes on.
TEST(SplitCommandLine, WindowsRuntimeRules) {
    const struct {
        const char* line;
        // The program path is always the first element, even when nothing is there: an empty line
        // gives one empty string, and a line with a leading space gives an empty path before its
        // arguments.
        Args args;
    } cases[] = {
        {"", {""}},
        {"tessel.exe", {"tessel.exe"}},
        {"tessel.exe   \t ", {"tessel.exe"}},
        {"tessel.exe a  b\tc", {"tessel.exe", "a", "b", "c"}},
        // the program path: quotes only toggle, backslashes are literal
        {R"("C:\Program Files\Brenlow\tessel.exe" --service)",
         {R"(C:\Program Files\Brenlow\tessel.exe)", "--service"}},
        {R"(C:\a"b c"\d\"x y" z)", {R"(C:\ab c\d\x y)", "z"}},
        {R"("C:\dir\\" x)", {R"(C:\dir\\)", "x"}},
        {R"( leading)", {"", "leading"}},
        // backslashes
        {R"(p a\b\\c)", {"p", R"(a\b\\c)"}},
        {R"(p a\\\\)", {"p", R"(a\\\\)"}},
        {R"(p a\"b)", {"p", R"(a"b)"}},
        {R"(p a\\"b c")", {"p", R"(a\b c)"}},
        {R"(p a\\\"b)", {"p", R"(a\"b)"}},
        {R"(p a\\\\"b")", {"p", R"(a\\b)"}},
        {R"(p "a\\\"b c")", {"p", R"(a\"b c)"}},
        {R"(p "C:\dir\\")", {"p", R"(C:\dir\)"}},
        // quotes
        {R"(p "a b" c)", {"p", "a b", "c"}},
        {R"(p a"b c"d)", {"p", "ab cd"}},
        {R"(p "" x)", {"p", "", "x"}},
        {R"(p "")", {"p", ""}},
        {R"(p ")", {"p", ""}},
        {R"(p "a b)", {"p", "a b"}},
        {R"(p "a""b" c)", {"p", R"(a"b)", "c"}},
        {R"(p "a""b c")", {"p", R"(a"b c)"}},
        {R"(p """")", {"p", R"(")"}},
        {R"(p """ x)", {"p", R"(" x)"}},
        {R"(p a""b)", {"p", "ab"}},
        {R"(p "a"" )", {"p", R"(a" )"}},
        {"p \"a\tb\" \xe4\xb8\xad\xe6\x96\x87", {"p", "a\tb", "\xe4\xb8\xad\xe6\x96\x87"}},
        {"prog a\tb  c", {"prog", "a", "b", "c"}},
        {"\"C:\\Program Files\\x.exe\" --service", {"C:\\Program Files\\x.exe", "--service"}},
        {"C:\\a\\\"b c\"\\d e", {"C:\\a\\b c\\d", "e"}},
        {R"(p "a\\" b)", {"p", R"(a\)", "b"}},
        {"p \"open arg", {"p", "open arg"}},
        {"p a   ", {"p", "a"}},
        {" p", {"", "p"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_command_line(std::string_view(c.line)), c.args) << c.line;
}

TEST(SplitCommandLine, WideTextFollowsTheSameRules) {
    const std::vector<std::u16string> expected{u"C:\\T w\\tessel.exe", u"-config",
                                               u"C:\\Users\\\u674e\\a b.json", u"a\"b"};
    EXPECT_EQ(split_command_line(std::u16string_view(
                  u"\"C:\\T w\\tessel.exe\" -config \"C:\\Users\\\u674e\\a b.json\" a\\\"b")),
              expected);
}

// Empty text, white space or a quote calls for quoting. Inside the quotes, backslashes are doubled
// only before a quote or at the end, where a single one would escape the closing quote. One
// backslash and a quote therefore become three backslashes and a quote.
TEST(QuoteWindowsArgument, QuotesOnlyWhenNeeded) {
    const struct {
        const char* text;
        const char* quoted;
    } cases[] = {
        {R"(C:\Brenlow\tessel.exe)", R"(C:\Brenlow\tessel.exe)"},
        {R"(C:\a\\b\)", R"(C:\a\\b\)"},
        {"", R"("")"},
        {R"(C:\Program Files\Brenlow\tessel.exe)", R"("C:\Program Files\Brenlow\tessel.exe")"},
        {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
        {"a\tb", "\"a\tb\""},
        {"a\nb", "\"a\nb\""},
        {"a\vb", "\"a\vb\""},
        {R"(a"b)", R"("a\"b")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(a\\ b\\)", R"("a\\ b\\\\")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote_windows_argument(c.text), c.quoted) << c.text;
}

// The last row has a program path with a space and a trailing backslash. The splitter takes
// backslashes in the path literally, so the joiner must not double that one, though it must double
// it in a later argument.
TEST(JoinArgvWindows, SplitGivesTheArgumentsBack) {
    const Args cases[] = {
        {"/usr/bin/tessel"},
        {"/opt/my apps/tessel", "--config", "/home/u/My Configs/tessel.json"},
        {"tessel", "", "a b", "", "x"},
        {"tessel", R"(a"b)", R"(a\"b)", R"(\\)", R"(end\)", R"(sp ace\\)", R"(q"")", R"(")"},
        {"tessel", "\ttab", "new\nline", "v\vt", R"(C:\dir\)", "\xe4\xb8\xad"},
        {"", "-mem", "512"},
        {R"(C:\dir with space\)", "x"},
    };
    for (const auto& argv : cases) {
        const auto line = join_argv_windows(argv);
        EXPECT_EQ(split_command_line(line), argv) << line;
    }
    // Checked apart from the round trip, because an empty line splits into one empty argument, not
    // into none.
    EXPECT_EQ(join_argv_windows(Args{}), "");
}

}  // namespace
}  // namespace platform
