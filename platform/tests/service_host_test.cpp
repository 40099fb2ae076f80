// The service side without a manager behind it: a process not started by the manager cannot
// connect.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/service_host.hpp"
#include "platform/system_paths.hpp"

namespace platform {
namespace {

// The variable through which a service process gets the descriptor number of its channel to the
// manager.
constexpr const char* kChannel = "BRENLOW_SERVICE_CHANNEL";

// The service main does nothing but set the flag, so a test can tell a dispatcher that failed
// before running it from one that failed afterwards. The flag must outlive the call.
tessel::Status run_dispatcher(bool* main_ran) {
    return ServiceHost::start_service_ctrl_dispatcher(
        "BrenlowCore", [main_ran](std::vector<std::string>) { *main_ran = true; });
}

TEST(ServiceHost, DispatcherWithoutTheManagerFailsWith1063) {
    // A packet socket pair, which is the right kind of channel, so this case gets as far as
    // talking to a peer that is gone.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    ::close(pair[1]);  // a channel whose manager end is gone
    // Both ends stay open here, so the one thing wrong with this descriptor is its stream type.
    int stream[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);

    const std::string dead = std::to_string(pair[0]);
    const std::string wrong_kind = std::to_string(stream[0]);
    // Goes from no value through text that is no usable number to real descriptors of the wrong
    // kind or without a peer. The dead channel comes last because the dispatcher closes it, after
    // which its number could be given to another file.
    const char* values[] = {nullptr, "", "garbage", "-1", "99999", wrong_kind.c_str(), dead.c_str()};
    for (const char* v : values) {
        if (v == nullptr)
            ::unsetenv(kChannel);
        else
            ::setenv(kChannel, v, 1);
        bool main_ran = false;
        auto r = run_dispatcher(&main_ran);
        // Streams a label for the null case, since a null pointer must not be printed as a string.
        ASSERT_FALSE(r) << (v ? v : "(unset)");
        EXPECT_EQ(r.error().os_code, 1063);
        EXPECT_EQ(r.error().text,
                  "The service process could not connect to the service controller. (os error 1063)");
        EXPECT_FALSE(main_ran);
    }
    ::unsetenv(kChannel);
    // pair[0] went with the failed greeting.
    ::close(stream[0]);
    ::close(stream[1]);
}

// Outside a dispatcher there is no channel, so registering gives the same code 1063, while a
// report on the made-up handle 42 gives 6, the Windows code for an invalid handle.
TEST(ServiceHost, RegistrationAndReportsNeedARunningDispatcher) {
    auto h = ServiceHost::register_service_ctrl_handler(
        "BrenlowCore", [](std::uint32_t, std::uint32_t, void*) { return 0u; });
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().os_code, 1063);
    ServiceStatus running;
    running.current_state = kServiceRunning;
    EXPECT_EQ(ServiceHost::set_service_status({42}, running).error().os_code, 6);
}

TEST(ServiceHost, ProgramStartedByHandReportsTheDispatcherFailure) {
    // The service program is expected in the same folder as the test program.
    auto fake = SystemPaths::current_exe()->parent_path() / "platform_fake_service";
    char tmpl[] = "/tmp/brenlow-host-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string err_file = std::string(tmpl) + "/stderr";
    // Removes the channel variable for the child, so a value inherited from outside cannot
    // influence it. Just the error output goes to the file, and the quotes keep paths with spaces
    // whole.
    std::string cmd = "env -u BRENLOW_SERVICE_CHANNEL '" + fake.string() + "' --service 2>'" + err_file + "'";
    int status = std::system(cmd.c_str());
    std::stringstream err;
    // Read into memory before the folder is removed, as the checks below still need the text.
    err << std::ifstream(err_file).rdbuf();
    std::filesystem::remove_all(tmpl);
    // The exit code has a meaning only if the process ended by itself and not by a signal, so this
    // comes first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(err.str().starts_with("service dispatcher failed: ")) << err.str();
    EXPECT_TRUE(err.str().ends_with(
        "The service process could not connect to the service controller. (os error 1063)\n"))
        << err.str();
}

}  // namespace
}  // namespace platform
