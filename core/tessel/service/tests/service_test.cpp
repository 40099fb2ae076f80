/*
 * Checks the service host's small pieces one by one: the control handler with its stop channel,
 * the form of a log line, and the quoting of the install command line. No service is started; the
 * handler is called directly.
 */
#include <regex>

#include <gtest/gtest.h>

#include "platform/service_manager.hpp"
#include "tessel/service/service.hpp"
#include "tessel/service/service_log.hpp"

using namespace tessel;

TEST(ServiceHost, ControlHandlerAnswersAndSignalsStop) {
    auto ch = StopChannel::make();
    std::shared_ptr<StopChannel::Sender> tx = ch.first;
    std::shared_ptr<StopChannel::Receiver> rx = ch.second;
    struct Case {
        std::uint32_t control;
        std::uint32_t result;
        bool stops;
    } cases[] = {{1, 0, true}, {5, 0, true}, {4, 0, false}, {2, 120, false}, {3, 120, false}, {200, 120, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(service_control_handler(c.control, 0, nullptr, tx), c.result) << c.control;
    }
    // Exactly the two stop-like controls left a message; then the gone sender ends the wait.
    EXPECT_TRUE(rx->recv());
    EXPECT_TRUE(rx->recv());
    // Both pointers share one sender, so both must be dropped before the last recv can return
    // false instead of waiting.
    tx.reset();
    ch.first.reset();
    EXPECT_FALSE(rx->recv());
}

TEST(ServiceHost, LogLineForm) {
    auto line = service_log_line("service_main entered");
    // regex_match must cover the whole line, so the single newline at the end is part of the
    // check.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{10,} pid=\d+ service_main entered\n)"))) << line;
}

TEST(ServiceInstall, CommandLineQuotesPathsThatNeedIt) {
    EXPECT_EQ(service_command_line("/opt/brenlow/tessel"), "/opt/brenlow/tessel --service");
    EXPECT_EQ(service_command_line("C:\\Program Files\\Brenlow\\tessel.exe"),
              "\"C:\\Program Files\\Brenlow\\tessel.exe\" --service");
    // The closing backslash is doubled, or Windows argument parsing would take it as escaping the
    // quote after it.
    EXPECT_EQ(service_command_line("C:\\a b\\"), "\"C:\\a b\\\\\" --service");
}
