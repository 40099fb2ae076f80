#include <gtest/gtest.h>

#include "tessel/cmdline.hpp"

using tessel::Invocation;
using tessel::RunMode;
using Args = std::vector<std::string>;

namespace {

TEST(SplitCommandLine, WindowsRuntimeRules) {
    const struct {
        const char* line;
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
    };
    for (const auto& c : cases)
        EXPECT_EQ(tessel::split_command_line(std::string_view(c.line)), c.args) << c.line;
}

TEST(SplitCommandLine, WideTextFollowsTheSameRules) {
    const std::vector<std::u16string> expected{u"C:\\T w\\tessel.exe", u"-config",
                                               u"C:\\Users\\\u674e\\a b.json", u"a\"b"};
    EXPECT_EQ(tessel::split_command_line(std::u16string_view(
                  u"\"C:\\T w\\tessel.exe\" -config \"C:\\Users\\\u674e\\a b.json\" a\\\"b")),
              expected);
}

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
        EXPECT_EQ(tessel::quote_windows_argument(c.text), c.quoted) << c.text;
}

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
        const auto line = tessel::join_argv_windows(argv);
        EXPECT_EQ(tessel::split_command_line(line), argv) << line;
    }
    const char* raw[] = {"/bin/tes\"sel", "--config", "a \"b\" c"};
    EXPECT_EQ(tessel::process_arguments(3, raw), (Args{"/bin/tessel", "--config", "a \"b\" c"}))
        << "a quote in the program path is dropped; the others survive";
    EXPECT_EQ(tessel::join_argv_windows(Args{}), "");
}

TEST(ScanArguments, OptionsAndModes) {
    const struct {
        Args args;
        std::string config;
        RunMode mode;
    } cases[] = {
        {{"tessel"}, "tessel.json", RunMode::Console},
        {{}, "tessel.json", RunMode::Console},
        {{"tessel", "--config", "C:\\a b\\c.json"}, "C:\\a b\\c.json", RunMode::Console},
        {{"tessel", "-config", "x.json"}, "x.json", RunMode::Console},
        {{"tessel", "--config"}, "tessel.json", RunMode::Console},
        {{"tessel", "--config", "--service"}, "--service", RunMode::Console},
        {{"tessel", "-mem", "--service"}, "tessel.json", RunMode::Console},
        {{"tessel", "--mem", "64", "-config", "m.json"}, "m.json", RunMode::Console},
        {{"tessel", "-mem"}, "tessel.json", RunMode::Console},
        {{"tessel", "--install-service", "--uninstall-service"}, "tessel.json", RunMode::UninstallService},
        {{"tessel", "--uninstall-service", "--install-service"}, "tessel.json", RunMode::InstallService},
        {{"tessel", "--service", "--config", "s.json"}, "s.json", RunMode::Service},
        {{"tessel", "--config", "a.json", "--config", "b.json"}, "b.json", RunMode::Console},
        {{"tessel", "stray", "--install-service", "words"}, "tessel.json", RunMode::InstallService},
        {{"tessel", "--Config", "x.json"}, "tessel.json", RunMode::Console},
        {{"tessel", "--config=x.json"}, "tessel.json", RunMode::Console},
        {{"tessel", "--SERVICE"}, "tessel.json", RunMode::Console},
        {{"tessel", "---service", "--service "}, "tessel.json", RunMode::Console},
        {{"--service"}, "tessel.json", RunMode::Console},  // the program path is never an option
    };
    for (const auto& c : cases) {
        const Invocation inv = tessel::scan_arguments(c.args);
        EXPECT_EQ(inv.config_path, c.config) << ::testing::PrintToString(c.args);
        EXPECT_EQ(inv.mode, c.mode) << ::testing::PrintToString(c.args);
    }
}

TEST(ScanArguments, QuotedConfigPathFromTheCommandLine) {
    const auto args = tessel::split_command_line(std::string_view(
        R"("C:\Program Files\Brenlow\tessel.exe" -mem 128 -config "C:\Users\a b\Brenlow\tessel.json")"));
    const auto inv = tessel::scan_arguments(args);
    EXPECT_EQ(inv.config_path, R"(C:\Users\a b\Brenlow\tessel.json)");
    EXPECT_EQ(inv.mode, RunMode::Console);
}

}  // namespace
