// tessel as the BrenlowCore service under our service manager: install, host, stop, restart,
// uninstall. Every test runs in its own network namespace with its own state folders.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/service_manager.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::NetNs;
using testing_support::Process;
using testing_support::RunResult;
using namespace platform;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

// The message part of a service log line: after "<secs> pid=<pid> ".
std::string message_of(const std::string& line) {
    auto sp = line.find(' ');
    auto sp2 = line.find(' ', sp + 1);
    return sp2 == std::string::npos ? std::string{} : line.substr(sp2 + 1);
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NetNs::available()) GTEST_SKIP() << "needs root and network namespaces";
        ns_.emplace(NetNs::create("svc"));
        root_ = fs::temp_directory_path() / fmt_name();
        fs::remove_all(root_);
        fs::create_directories(root_ / "state");
        fs::create_directories(root_ / "programdata");
        exe_ = fs::path(BRENLOW_BIN_DIR) / "tessel";
    }
    void TearDown() override {
        if (!ns_) return;
        tessel({"--uninstall-service"});
        ns_.reset();  // kills whatever still runs inside
        fs::remove_all(root_);
    }

    std::string fmt_name() const {
        return "brenlow-svc-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    std::vector<std::string> env_argv(const fs::path& exe, std::vector<std::string> args) const {
        std::vector<std::string> argv{"env", "BRENLOW_STATE_DIR=" + (root_ / "state").string(),
                                      "PROGRAMDATA=" + (root_ / "programdata").string(),
                                      "BRENLOW_SVCD=" + (fs::path(BRENLOW_BIN_DIR) / "brenlow-svcd").string()};
        if (!installing_uid_.empty()) argv.push_back("SUDO_UID=" + installing_uid_);
        argv.push_back(exe.string());
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    RunResult tessel(std::vector<std::string> args, const fs::path& exe = {}) const {
        return ns_->run(env_argv(exe.empty() ? exe_ : exe, std::move(args)), 30s);
    }
    fs::path service_log() const { return root_ / "programdata" / "Brenlow" / "service.log"; }
    std::vector<std::string> log_messages() const {
        std::vector<std::string> out;
        for (auto& l : lines_of(slurp(service_log()))) out.push_back(message_of(l));
        return out;
    }
    fs::path token_file() const { return root_ / "programdata" / "Brenlow" / "api-token"; }
    // Status code of a curl request to the service API inside the namespace, "000" when refused.
    // Sends the installed token unless other headers are given.
    std::string api_status(const std::string& path = "/", std::optional<std::vector<std::string>> headers = {},
                           int max_seconds = 2) const {
        std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                      "--max-time", std::to_string(max_seconds)};
        if (!headers) headers = std::vector<std::string>{"Authorization: Bearer " + slurp(token_file())};
        for (const auto& h : *headers) argv.insert(argv.end(), {"-H", h});
        argv.push_back("http://127.0.0.1:53490" + path);
        return ns_->run(argv).out;
    }
    bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (cond()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return cond();
    }
    // The pid of the running "tessel --service" inside this test's namespace, or 0.
    pid_t service_pid() const {
        for (const auto& [pid, cmd] : ns_->processes())
            if (cmd.find("tessel --service") != std::string::npos) return pid;
        return 0;
    }
    int count(const std::string& message) const {
        int n = 0;
        for (auto& m : log_messages()) n += m == message;
        return n;
    }

    // The work folder the service records for the installing user.
    fs::path work_folder() const { return root_ / "state" / "LocalAppData" / "Brenlow"; }
    fs::path data_folder() const { return root_ / "programdata" / "Brenlow"; }
    // argv run as the unprivileged user "nobody", without any group of ours.
    static std::vector<std::string> as_nobody(std::vector<std::string> argv) {
        std::vector<std::string> out{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }
    // A request to the service API as "nobody", with `token`; the body and the status on its
    // own last line.
    std::string nobody_request(const std::string& method, const std::string& path, const std::string& token,
                               const std::string& body = {}) const {
        std::vector<std::string> argv{"curl", "-s", "--max-time", "10", "-X", method, "-o", "-", "-w", "\n%{http_code}",
                                      "-H", "Authorization: Bearer " + token};
        if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        argv.push_back("http://127.0.0.1:53490" + path);
        return ns_->run(as_nobody(argv), 20s).out;
    }
    void nobody_must(const std::string& script) const {
        auto r = ns_->run(as_nobody({"sh", "-c", script}));
        ASSERT_EQ(r.status.code, 0) << script << ": " << r.err;
    }
    std::size_t open_descriptors(pid_t pid) const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }

    std::optional<NetNs> ns_;
    fs::path root_;
    fs::path exe_;
    std::string installing_uid_;
};

constexpr const char* kPsk = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST_F(ServiceTest, InstallTwiceServesTheApiAndUninstallStopsItCleanly) {
    auto first = tessel({"--install-service"});
    ASSERT_EQ(first.status.code, 0) << first.err;
    EXPECT_EQ(first.err, "Brenlow Core service installed and started.\n");
    ASSERT_TRUE(wait_for([&] { return api_status() == "404"; }, 10s)) << "API never answered";

    auto second = tessel({"--install-service"});
    EXPECT_EQ(second.status.code, 0) << second.err;
    EXPECT_EQ(second.err, "Brenlow Core service installed and started.\n");
    EXPECT_EQ(count("service_main entered"), 1) << "a second install must not restart the service";

    auto defn = slurp(root_ / "state" / "services" / "database.json");
    EXPECT_NE(defn.find("BrenlowCore"), std::string::npos);
    EXPECT_NE(defn.find("Brenlow Core"), std::string::npos);

    auto un = tessel({"--uninstall-service"});
    EXPECT_EQ(un.status.code, 0) << un.err;
    EXPECT_EQ(un.err, "Brenlow Core service uninstalled.\n");
    EXPECT_TRUE(wait_for([&] { return api_status() == "000"; }, 5s));
    // The last line follows the stopped report.
    EXPECT_TRUE(wait_for([&] { return count("service_main: clean exit") == 1; }, 5s)) << slurp(service_log());
    auto msgs = log_messages();
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(msgs[0], "service_main entered");
    EXPECT_EQ(msgs[1], "run_service: control handler registered");
    EXPECT_EQ(msgs.back(), "service_main: clean exit");
    for (auto& m : msgs) EXPECT_EQ(m.rfind("ERR ABNORMAL", 0), std::string::npos) << m;

    auto again = tessel({"--uninstall-service"});
    EXPECT_EQ(again.status.code, 0);
    EXPECT_EQ(again.err, "Brenlow Core service uninstalled.\n");
}

TEST_F(ServiceTest, InstallWritesTheTokenForTheInstallingUserAndTheApiWantsIt) {
    ASSERT_EQ(tessel({"--install-service"}).status.code, 0);
    ASSERT_TRUE(wait_for([&] { return api_status() == "404"; }, 10s)) << slurp(service_log());
    const auto token = slurp(token_file());
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    struct stat st {};
    ASSERT_EQ(::lstat(token_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const char* sudo_uid = std::getenv("SUDO_UID");
    EXPECT_EQ(st.st_uid, sudo_uid ? static_cast<uid_t>(std::stoul(sudo_uid)) : ::getuid());
    EXPECT_NE(slurp(root_ / "programdata" / "Brenlow" / "service-owner.json").find("\"work_folder\""),
              std::string::npos);

    EXPECT_EQ(api_status("/status", std::vector<std::string>{}), "401");
    EXPECT_EQ(api_status("/status", std::vector<std::string>{"Authorization: Bearer " + std::string(64, '0')}), "401");
    EXPECT_EQ(api_status("/", std::vector<std::string>{"Authorization: Bearer " + token, "Origin: http://x.example"}),
              "403");
    EXPECT_EQ(api_status("/", std::vector<std::string>{"Authorization: Bearer " + token, "Host: x.example:53490"}),
              "403");

    // A reinstall keeps the token the running service holds.
    ASSERT_EQ(tessel({"--install-service"}).status.code, 0);
    EXPECT_EQ(slurp(token_file()), token);
    EXPECT_EQ(api_status(), "404");
}

TEST_F(ServiceTest, AReinstallForAnotherUserMakesANewTokenAndTheOldOneStopsWorking) {
    installing_uid_ = "65534";
    ASSERT_EQ(tessel({"--install-service"}).status.code, 0);
    ASSERT_TRUE(wait_for([&] { return api_status() == "404"; }, 10s)) << slurp(service_log());
    const auto first = slurp(token_file());

    installing_uid_ = "1";
    // The users share this test's local application data folder; the work folder is the new
    // installer's own.
    ASSERT_EQ(::chown(work_folder().c_str(), 1, 1), 0);
    ASSERT_EQ(tessel({"--install-service"}).status.code, 0);
    const auto second = slurp(token_file());
    EXPECT_NE(second, first) << "the earlier installer knows, and could have chosen, this token";
    struct stat st {};
    ASSERT_EQ(::lstat(token_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1u);
    ASSERT_TRUE(wait_for([&] { return api_status() == "404"; }, 10s)) << slurp(service_log());
    EXPECT_EQ(api_status("/", std::vector<std::string>{"Authorization: Bearer " + first}), "401");

    ASSERT_EQ(tessel({"--install-service"}).status.code, 0);
    EXPECT_EQ(slurp(token_file()), second) << "the same user keeps the token";
}

// The installing user holds the token and owns the work folder; nothing it asks for may make the
// service (root) read or write anywhere else.
TEST_F(ServiceTest, TheInstallingUserCannotLeadTheServiceOutOfItsFolders) {
    fs::create_directories(work_folder());
    ASSERT_EQ(::chown(work_folder().c_str(), 65534, 65534), 0);
    const auto secret = root_ / "secret";
    fs::create_directories(secret);
    fs::permissions(secret, fs::perms::owner_all);
    std::ofstream(secret / "victim") << "root only";
    installing_uid_ = "65534";
    ASSERT_EQ(tessel({"--install-service"}).status.code, 0);
    ASSERT_TRUE(wait_for([&] { return api_status() == "404"; }, 10s)) << slurp(service_log());
    const auto token = slurp(token_file());
    const auto w = work_folder().string();
    nobody_must("mkdir " + w + "/d && mkfifo " + w + "/fifo.srs");

    boost::json::object node{{"type", "ovra_v2"},    {"server", "127.0.0.1"},        {"server_port", 9},
                             {"password", "pw"},     {"ovra_v2_edge_psk", kPsk},     {"mode", "proxy"},
                             {"proxy_port", 17890},  {"socks_port", 17891},
                             {"fakeip_state_path", w + "/d/fakeip-state.json"}};
    auto profile = [&](const fs::path& rules) {
        auto c = node;
        c["routing_mode"] = "rule";
        c["geosite_srs_path"] = rules.string();
        c["geoip_srs_path"] = rules.string();
        return nobody_request("POST", "/set-routing-profile", token, boost::json::serialize(c));
    };
    // A FIFO would hold the request (and the gap between check and use) open for as long as
    // its writer likes.
    const auto fifo = profile(work_folder() / "fifo.srs");
    EXPECT_NE(fifo.find("not a regular file"), std::string::npos) << fifo;
    EXPECT_TRUE(fifo.ends_with("\n200")) << fifo;
    // The service's own files are never read for a request.
    for (const char* own : {"api-token", "service.log", "service-owner.json"}) {
        const auto r = profile(data_folder() / own);
        EXPECT_NE(r.find("outside the service's folders"), std::string::npos) << own << ": " << r;
        EXPECT_EQ(r.find("unknown file format"), std::string::npos) << own << ": " << r;
    }

    // The state file named in a folder of the user's, which becomes a link to a root-only folder
    // once the request is accepted; the stop's save must not follow it.
    const auto switched = nobody_request("POST", "/switch", token, boost::json::serialize(node));
    ASSERT_NE(switched.find("\"ok\":true"), std::string::npos) << switched << slurp(service_log());
    nobody_must("mv " + w + "/d " + w + "/d-away && ln -s " + secret.string() + " " + w + "/d");
    const auto stopped = nobody_request("POST", "/stop", token);
    EXPECT_NE(stopped.find("\"ok\":true"), std::string::npos) << stopped;
    EXPECT_FALSE(fs::exists(secret / "fakeip-state.json")) << "written as root through the user's link";
    EXPECT_FALSE(fs::exists(work_folder() / "d-away" / "fakeip-state.json"));
    EXPECT_TRUE(fs::exists(data_folder() / "fakeip-state.json")) << "the state lives in the service's folder";
    EXPECT_EQ(slurp(secret / "victim"), "root only");
    EXPECT_EQ(std::distance(fs::directory_iterator(secret), fs::directory_iterator()), 1);
}

// The work folder is recorded as given, once the install found every step of it no link and the
// folder the installing user's own (made for them when missing); a link, a step that is no
// folder or someone else's folder is refused and nothing is installed. At use the service holds
// each read to that path, step by step, whatever the user puts there later.
TEST_F(ServiceTest, TheInstallTakesOnlyAWorkFolderOfTheUsersOwnReachedWithoutLinks) {
    installing_uid_ = "65534";
    const auto local = root_ / "state" / "LocalAppData";
    const auto elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere / "Brenlow");
    ASSERT_EQ(::chown((elsewhere / "Brenlow").c_str(), 65534, 65534), 0);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;  // after "install-service failed: work folder <path>: "
    };
    const Case cases[] = {
        {"a link to the root", [&] {
             fs::create_directories(local);
             fs::create_directory_symlink("/", work_folder());
         }, "Brenlow is a link"},
        {"a step above it a link", [&] { fs::create_directory_symlink(elsewhere, local); }, "LocalAppData is a link"},
        {"another user's folder", [&] { fs::create_directories(work_folder()); },
         "the folder belongs to another user"},
        {"a file", [&] {
             fs::create_directories(local);
             std::ofstream(work_folder()) << "x";
         }, "Brenlow: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(local);
        c.arrange();
        const auto r = tessel({"--install-service"});
        EXPECT_EQ(r.status.code, 1);
        EXPECT_TRUE(r.err.starts_with("install-service failed: ")) << r.err;
        EXPECT_TRUE(r.err.ends_with("work folder " + work_folder().string() + ": " + c.error + "\n")) << r.err;
        EXPECT_FALSE(fs::exists(root_ / "programdata" / "Brenlow" / "service-owner.json"));
        EXPECT_EQ(api_status(), "000") << "nothing installed";
    }

    // Missing: made for the user, for them only, and recorded as given.
    fs::remove_all(local);
    ASSERT_EQ(tessel({"--install-service"}).status.code, 0);
    struct stat st {};
    ASSERT_EQ(::lstat(work_folder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const auto owner = boost::json::parse(slurp(root_ / "programdata" / "Brenlow" / "service-owner.json"));
    EXPECT_EQ(owner.at("work_folder").as_string(), work_folder().string());
    ASSERT_TRUE(wait_for([&] { return api_status() == "404"; }, 10s)) << slurp(service_log());

    // The user turns the folder into a link to the root: nothing outside it is read, and no
    // error shows what a file holds.
    const auto token = slurp(token_file());
    const auto w = work_folder().string();
    nobody_must("mv " + w + " " + w + "-away && ln -s / " + w);
    for (const auto& rules : {std::string("/etc/passwd"), w + "/etc/passwd"}) {
        boost::json::object c{{"type", "ovra_v2"},      {"server", "127.0.0.1"},  {"server_port", 9},
                              {"password", "pw"},       {"ovra_v2_edge_psk", kPsk}, {"mode", "proxy"},
                              {"proxy_port", 17890},    {"socks_port", 17891},    {"routing_mode", "rule"},
                              {"geosite_srs_path", rules}, {"geoip_srs_path", rules}};
        const auto r = nobody_request("POST", "/set-routing-profile", token, boost::json::serialize(c));
        EXPECT_EQ(r.find("726f6f"), std::string::npos) << rules << ": " << r;
        EXPECT_EQ(r.find("root:"), std::string::npos) << rules << ": " << r;
        EXPECT_TRUE(r.find("outside the service's folders") != std::string::npos ||
                    r.find("is a link") != std::string::npos)
            << rules << ": " << r;
    }
}

// Strangers (no token) cannot make the service read their bodies, hold its descriptors or keep
// its owner out.
TEST_F(ServiceTest, StrangersAreRefusedOnTheHeadAndCannotExhaustTheApi) {
    ASSERT_EQ(tessel({"--install-service"}).status.code, 0);
    ASSERT_TRUE(wait_for([&] { return api_status() == "404"; }, 10s)) << slurp(service_log());
    const pid_t pid = service_pid();
    ASSERT_NE(pid, 0);

    // A head that announces a body, and no body: the refusal comes without waiting for it.
    const char* announce =
        "import socket\n"
        "s = socket.create_connection(('127.0.0.1', 53490))\n"
        "s.settimeout(5)\n"
        "s.sendall(b'POST /switch HTTP/1.1\\r\\nHost: 127.0.0.1:53490\\r\\nContent-Type: application/json\\r\\n'\n"
        "          b'Content-Length: 2000000\\r\\n\\r\\n')\n"
        "try:\n"
        "    print(s.recv(64).decode().split('\\r\\n')[0])\n"
        "except socket.timeout:\n"
        "    print('no answer')\n";
    EXPECT_EQ(ns_->run(as_nobody({"/usr/bin/python3", "-c", announce})).out, "HTTP/1.1 401 Unauthorized\n");

    // A flood of silent connections.
    const char* flood =
        "import socket, time\n"
        "held = [socket.create_connection(('127.0.0.1', 53490)) for _ in range(900)]\n"
        "print('held', len(held), flush=True)\n"
        "time.sleep(120)\n";
    auto flooder = ns_->spawn(as_nobody({"/usr/bin/python3", "-c", flood}));
    ASSERT_TRUE(flooder.read_line_starting("held 900", 60s)) << flooder.err();
    EXPECT_TRUE(wait_for([&] { return open_descriptors(pid) < 200; }, 10s))
        << open_descriptors(pid) << " descriptors held by the service";
    // One try each, with time for a service that may still be taking the flood's last
    // connections off the backlog on a loaded machine; a shed or refused owner fails at once.
    EXPECT_EQ(api_status("/", {}, 15), "404") << "the owner was kept out";
    EXPECT_EQ(api_status("/status", {}, 15), "200");
    flooder.kill();
}

TEST_F(ServiceTest, StopThroughTheControlChannelReportsInOrder) {
    ASSERT_EQ(tessel({"--install-service"}).status.code, 0);
    ASSERT_TRUE(wait_for([&] { return api_status() == "404"; }, 10s));

    ::setenv("BRENLOW_STATE_DIR", (root_ / "state").c_str(), 1);
    auto scm = ServiceManager::open(kScManagerConnect);
    ASSERT_TRUE(scm) << scm.error().text;
    auto svc = scm->open_service("BrenlowCore", kServiceStop | kServiceQueryStatus | kServiceInterrogate | kServiceQueryConfig);
    ASSERT_TRUE(svc) << svc.error().text;
    auto cfg = svc->query_config();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->start_type, kServiceAutoStart);
    EXPECT_EQ(cfg->error_control, kServiceErrorNormal);
    EXPECT_TRUE(cfg->failure_actions_on_non_crash_failures);
    EXPECT_EQ(cfg->failure_actions.reset_period_s, 600u);
    ASSERT_EQ(cfg->failure_actions.actions.size(), 3u);
    EXPECT_EQ(cfg->failure_actions.actions[0].delay_ms, 1000u);
    EXPECT_EQ(cfg->failure_actions.actions[1].delay_ms, 2000u);
    EXPECT_EQ(cfg->failure_actions.actions[2].delay_ms, 5000u);
    EXPECT_EQ(cfg->command_line, exe_.string() + " --service");

    EXPECT_TRUE(svc->control(kServiceControlInterrogate));
    ASSERT_TRUE(svc->control(kServiceControlStop));
    ASSERT_TRUE(wait_for([&] {
        auto st = svc->query_status();
        return st && st->current_state == kServiceStopped;
    }, 10s));
    auto hist = svc->status_history();
    ASSERT_TRUE(hist);
    ASSERT_GE(hist->size(), 3u);
    const auto& r1 = (*hist)[hist->size() - 3].status;
    const auto& r2 = (*hist)[hist->size() - 2].status;
    const auto& r3 = (*hist)[hist->size() - 1].status;
    EXPECT_EQ(r1.current_state, kServiceStartPending);
    EXPECT_EQ(r1.controls_accepted, 0u);
    EXPECT_EQ(r1.checkpoint, 1u);
    EXPECT_EQ(r1.wait_hint, 30000u);
    EXPECT_EQ(r2.current_state, kServiceRunning);
    EXPECT_EQ(r2.controls_accepted, kServiceAcceptStop | kServiceAcceptShutdown);
    EXPECT_EQ(r3.current_state, kServiceStopped);
    EXPECT_EQ(r3.win32_exit_code, 0u);
    EXPECT_EQ(r3.service_specific_exit_code, 0u);
    EXPECT_TRUE(wait_for([&] { return log_messages().back() == "service_main: clean exit"; }, 5s));
    EXPECT_EQ(api_status(), "000");
    ::unsetenv("BRENLOW_STATE_DIR");
}

TEST_F(ServiceTest, PathWithASpaceIsQuotedInTheCommandLine) {
    auto dir = root_ / "Program Files" / "Brenlow";
    fs::create_directories(dir);
    fs::copy_file(exe_, dir / "tessel");
    auto r = tessel({"--install-service"}, dir / "tessel");
    ASSERT_EQ(r.status.code, 0) << r.err;
    auto defn = slurp(root_ / "state" / "services" / "database.json");
    auto quoted = "\\\"" + (dir / "tessel").string() + "\\\" --service";
    EXPECT_NE(defn.find(quoted), std::string::npos) << defn;
    EXPECT_TRUE(wait_for([&] { return api_status() == "404"; }, 10s));
}

TEST_F(ServiceTest, BusyPortFailsAbnormallyAndTheManagerRestartsTheService) {
    // Hold the API port inside the namespace before the service starts.
    auto holder = ns_->spawn({"socat", "TCP-LISTEN:53490,bind=127.0.0.1,fork,reuseaddr", "SYSTEM:true"});
    ASSERT_TRUE(wait_for([&] { return !ns_->run({"ss", "-ltnH", "sport = :53490"}).out.empty(); }, 5s));
    ASSERT_EQ(tessel({"--install-service"}).status.code, 0);
    ASSERT_TRUE(wait_for([&] { return count("service_main entered") >= 2; }, 10s))
        << "no restart after the failed start:\n" << slurp(service_log());
    auto msgs = log_messages();
    bool bind_fail = false, exit_line = false;
    for (auto& m : msgs) {
        if (m.rfind("ERR ABNORMAL SERVICE HTTP_BIND_FAIL: Address already in use (os error 98)", 0) == 0) bind_fail = true;
        if (m.rfind("ERR ABNORMAL SERVICE EXIT: run_service Err: ", 0) == 0 && m.find("os error 98") != std::string::npos)
            exit_line = true;
    }
    EXPECT_TRUE(bind_fail) << slurp(service_log());
    EXPECT_TRUE(exit_line) << slurp(service_log());

    // Once the port is free the next restart serves.
    holder.kill();
    EXPECT_TRUE(wait_for([&] { return api_status() == "404"; }, 15s)) << slurp(service_log());
}

TEST_F(ServiceTest, AbruptExitIsRestartedAfterASecond) {
    ASSERT_EQ(tessel({"--install-service"}).status.code, 0);
    ASSERT_TRUE(wait_for([&] { return api_status() == "404"; }, 10s));
    // Kill the service process itself (not its supervisor): it ends without reporting stopped.
    auto pid = service_pid();
    ASSERT_GT(pid, 0);
    auto killed_at = std::chrono::steady_clock::now();
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(wait_for([&] { return count("service_main entered") >= 2; }, 10s)) << slurp(service_log());
    auto restarted_after = std::chrono::steady_clock::now() - killed_at;
    EXPECT_GE(restarted_after, 900ms);
    EXPECT_TRUE(wait_for([&] { return api_status() == "404"; }, 10s));
}

TEST_F(ServiceTest, ServiceModeStartedByHandFailsLikeTheDispatcher) {
    auto r = tessel({"--service"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err.rfind("service dispatcher failed: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("1063"), std::string::npos) << r.err;
}

TEST_F(ServiceTest, InstallWithoutWriteAccessIsDenied) {
    // The database folder belongs to root; an unprivileged user may not change it.
    ASSERT_EQ(tessel({"--install-service"}).status.code, 0);
    ::chmod(root_.c_str(), 0755);
    auto argv = env_argv(exe_, {"--install-service"});
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    auto r = ns_->run(argv, 30s);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err.rfind("install-service failed: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("code 5"), std::string::npos) << r.err;

    argv = env_argv(exe_, {"--uninstall-service"});
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    r = ns_->run(argv, 30s);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err.rfind("uninstall-service failed: ", 0), 0u) << r.err;
}

}  // namespace
