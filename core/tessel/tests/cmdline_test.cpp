/*
 * Checks how process arguments become a config path and a run mode. Raw arguments are first
 * brought into the form a Windows command line would give back, then scanned from left to right,
 * with the first one skipped as the program path. The last test joins splitting and scanning on
 * one quoted line.
 */
#include <gtest/gtest.h>

#include "platform/windows_args.hpp"
#include "tessel/cmdline.hpp"

using tessel::Invocation;
using tessel::RunMode;
using Args = std::vector<std::string>;

namespace {

TEST(ProcessArguments, TheCommandLineGivesThemBack) {
    // The Windows rules know no escape for a quote inside the program path, so that one cannot
    // survive, while quotes in later arguments can be escaped.
    const char* raw[] = {"/bin/tes\"sel", "--config", "a \"b\" c"};
    EXPECT_EQ(tessel::process_arguments(3, raw), (Args{"/bin/tessel", "--config", "a \"b\" c"}))
        << "a quote in the program path is dropped; the others survive";
}

TEST(ScanArguments, OptionsAndModes) {
    // An option with a value takes the next argument whatever it looks like: after --config, the
    // word --service is a file name and the mode stays Console, and -mem swallows it too. A value
    // missing at the end leaves the default. For repeated paths or modes the last one wins, names
    // are case-sensitive with one or two dashes, and unknown words are passed over.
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
    // The outer quotes belong to the text, so the splitter has to keep the spaces in both paths;
    // -mem 128 is there to show that its value is not taken for something else.
    const auto args = platform::split_command_line(std::string_view(
        R"("C:\Program Files\Brenlow\tessel.exe" -mem 128 -config "C:\Users\a b\Brenlow\tessel.json")"));
    const auto inv = tessel::scan_arguments(args);
    EXPECT_EQ(inv.config_path, R"(C:\Users\a b\Brenlow\tessel.json)");
    EXPECT_EQ(inv.mode, RunMode::Console);
}

}  // namespace
