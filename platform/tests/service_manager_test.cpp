// The service manager with real processes: the supervisor program and a small test service,
// against a fresh database folder per test.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../linux/service_db.hpp"
#include "platform/command_runner.hpp"
#include "platform/service_host.hpp"
#include "platform/service_manager.hpp"
#include "platform/system_paths.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Looks next to the running test program, so the tests work from whatever folder they are started
// in.
fs::path fake_service() {
    return SystemPaths::current_exe()->parent_path() / "platform_fake_service";
}
// The folder is a string literal set when building, joined with the program name by the compiler.
fs::path supervisor_program() {
    return BRENLOW_BIN_DIR "/brenlow-svcd";
}

std::string quoted(const fs::path& p) {
    return "\"" + p.string() + "\"";
}

// Wall clock and not steady clock, because the result is compared with the unix_ms times in the
// status history.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Polls every 10 ms until the condition holds. It is tried before the deadline is looked at, so a
// condition that already holds succeeds at once and even a tiny limit gets one try. The deadline
// uses the steady clock, so a clock change cannot stretch or cut it.
template <class F>
bool wait_for(F&& done, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A file that cannot be opened gives an empty string. The process checks below rely on that to
// treat a vanished process as not running.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Alive and not a zombie.
bool process_running(pid_t pid) {
    // The line reads like "12 (name) S 1 ...", and the name may itself hold spaces and
    // parentheses. The search therefore takes the last closing one; the state letter stands two
    // characters after it.
    std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Returns 0 when the process is gone, which cannot be taken for a real parent in these tests.
pid_t parent_of(pid_t pid) {
    std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    int ppid = 0;
    // Starts at the state letter, so "12 (name) S 1" is read from "S 1" and gives parent 1.
    std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid);
    return ppid;
}

// Reduces a history to its state codes: 2 is start pending, 4 running and 1 stopped. A clean run
// therefore reads {2, 4, 1}.
std::vector<std::uint32_t> states_of(const std::vector<ServiceStatusRecord>& history) {
    std::vector<std::uint32_t> out;
    for (const auto& r : history)
        out.push_back(r.status.current_state);
    return out;
}

// Turns a result into one number, with 0 for success, so that tests can compare expected codes
// directly and send them through a pipe.
int code_of(const tessel::Status& s) {
    return s ? 0 : s.error().os_code;
}
template <class T>
int code_of(const tessel::Result<T>& r) {
    return r ? 0 : r.error().os_code;
}

// Gives each test a database of its own in a new folder and ends every process it can attribute to
// that test afterwards. The environment variables set here are how the manager, the supervisor and
// the service find that folder.
class ServiceManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brenlow-svc-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // mkdtemp makes the folder private to its owner. The test that acts as another user must
        // be able to enter it, so it is opened for reading.
        fs::permissions(root_, fs::perms(0755));
        ::setenv("BRENLOW_STATE_DIR", root_.c_str(), 1);
        ::setenv("BRENLOW_SVCD", supervisor_program().c_str(), 1);
        ::unsetenv("BRENLOW_SERVICE_DELAY_SCALE");
        log_ = root_ / "fake.log";
    }

    // Cleans up in two rounds: first through the manager, with a stop and a delete for each
    // service, then by killing what the state files still name. The folder goes last, because both
    // rounds read from it.
    void TearDown() override {
        fs::path dir = root_ / "services";
        // A test that created no usable database leaves nothing to stop, so a failed load just
        // skips this round.
        if (auto entries = svcdb::load(dir)) {
            auto scm = ServiceManager::open(kScManagerAllAccess);
            for (const auto& e : *entries) {
                if (!scm) break;
                auto svc = scm->open_service(e.config.name, kServiceAllAccess);
                if (!svc) continue;
                (void)svc->control(kServiceControlStop);
                // A stop is answered before the service has ended. Waiting for the supervisor lets
                // it finish normally, and a service that does not stop is left to the second
                // round.
                wait_for([&] { return !svcdb::supervisor_alive(svcdb::run_paths(dir, e.config.name)); }, 3s);
                (void)svc->delete_service();
            }
        }
        // Whatever still runs from this test's database goes now.
        std::error_code ec;
        // Goes by the state files and not by the database, since a deleted service has no entry
        // any more while its processes may still run. The error code keeps a missing folder from
        // throwing.
        for (const auto& f : fs::directory_iterator(dir / "run", ec)) {
            if (f.path().extension() != ".state") continue;
            // Rebuilds the paths from the file name, so "x.state" leads to "x.lock". The remaining
            // paths stay empty.
            svcdb::RunPaths paths{fs::path(f.path()).replace_extension(".lock"), {}, f.path(), {}, {}};
            if (auto st = svcdb::read_run_state(paths)) {
                // A process id of 0 means there is none, and passing 0 to kill would signal the
                // test's own process group. The owner check guards against an id that now belongs
                // to a foreign process.
                for (std::uint32_t pid : {st->process_id, st->supervisor_pid})
                    if (pid != 0 && owned(static_cast<pid_t>(pid))) ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
            // Waits for the supervisor to be gone before its folder is removed.
            wait_for([&] { return !svcdb::supervisor_alive(paths); }, 2s);
        }
        // The supervisor's output lies in the folder about to be removed, so a failed test prints
        // it now.
        if (HasFailure()) {
            for (const auto& f : fs::directory_iterator(dir / "run", ec))
                if (f.path().extension() == ".output")
                    std::fprintf(stderr, "--- %s\n%s", f.path().c_str(), read_text(f.path()).c_str());
        }
        fs::remove_all(root_, ec);
        ::unsetenv("BRENLOW_STATE_DIR");
        ::unsetenv("BRENLOW_SERVICE_DELAY_SCALE");
    }

    // Only processes that run one of this test's programs are killed.
    bool owned(pid_t pid) {
        // A process that has ended, or whose program cannot be read, counts as not owned and is
        // left alone.
        std::error_code ec;
        fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
        if (ec) return false;
        // The last condition covers a copy of the service program that a test has placed inside
        // its own folder.
        return exe == supervisor_program() || exe == fake_service() ||
               exe.string().starts_with(root_.string());
    }

    // A valid definition that tests adapt one field at a time. Name and command line are the parts
    // that differ between services.
    ServiceConfig definition(const std::string& name, const std::string& command_line) {
        ServiceConfig c;
        c.name = name;
        c.display_name = name + " Display";
        c.description = "A service of the tests.";
        c.service_type = kServiceWin32OwnProcess;
        c.start_type = kServiceAutoStart;
        c.error_control = kServiceErrorNormal;
        c.command_line = command_line;
        // Restarts after 1, 2 and 5 seconds. The delays differ so that a test can tell from a
        // measured gap which entry was applied.
        c.failure_actions = {
            600,
            "",
            "",
            {{ScActionType::Restart, 1000}, {ScActionType::Restart, 2000}, {ScActionType::Restart, 5000}}};
        // Makes a stop with an error code count as a failure too, and not just a crash.
        c.failure_actions_on_non_crash_failures = true;
        return c;
    }

    // Quotes both paths, because an unquoted program path would end at its first space. The log is
    // how tests see what arrived inside the service.
    std::string fake_command(const std::string& extra = "") {
        std::string line = quoted(fake_service()) + " --log " + quoted(log_);
        if (!extra.empty()) line += " " + extra;
        return line;
    }

    // Uses EXPECT because the ASSERT macros return without a value and so do not fit a function
    // that returns a Service. The returned handle is used after the manager handle here has
    // closed.
    Service create(const std::string& name, const std::string& command_line) {
        auto scm = ServiceManager::open(kScManagerConnect | kScManagerCreateService);
        EXPECT_TRUE(scm) << scm.error().text;
        auto svc = scm->create_service(definition(name, command_line), kServiceAllAccess);
        EXPECT_TRUE(svc) << svc.error().text;
        return std::move(*svc);
    }

    // A log that does not exist yet gives an empty list.
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        std::istringstream in(read_text(log_));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    // A failed query counts as "not in this state", so a polling caller simply tries again.
    bool in_state(const Service& svc, std::uint32_t state) {
        auto st = svc.query_status();
        return st && st->current_state == state;
    }

    // Waits for the end of the supervisor and not just of the service, which is when no further
    // restart can follow.
    bool supervisor_gone(const std::string& name) {
        return wait_for([&] { return !svcdb::supervisor_alive(svcdb::run_paths(root_ / "services", name)); });
    }

    fs::path root_;
    fs::path log_;
};

TEST_F(ServiceManagerTest, DefinitionsPersistAndChange) {
    Service svc = create("BrenlowCore", fake_command());
    auto scm = ServiceManager::open(kScManagerConnect);
    ASSERT_TRUE(scm);
    // Opened with a different spelling: lookup ignores case, while name() returns the spelling
    // used at creation.
    auto again = scm->open_service("brenlowcore", kServiceQueryConfig | kServiceChangeConfig);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->name(), "BrenlowCore");

    auto cfg = again->query_config();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->display_name, "BrenlowCore Display");
    EXPECT_EQ(cfg->command_line, fake_command());
    EXPECT_EQ(cfg->start_type, kServiceAutoStart);
    // The definition names no account, so this is the value filled in for it.
    EXPECT_EQ(cfg->account, "LocalSystem");
    EXPECT_TRUE(cfg->failure_actions_on_non_crash_failures);
    EXPECT_EQ(cfg->failure_actions.actions.size(), 3u);

    // Sets three fields. The ones left unset mean "keep", which the error control check below
    // confirms.
    ServiceConfigChange change;
    change.command_line = "/bin/true --service";
    change.display_name = "Brenlow Core";
    change.start_type = kServiceDemandStart;
    ASSERT_TRUE(again->change_config(change));
    ASSERT_TRUE(again->set_description("Changed."));
    // Replaces the whole list of actions; the three earlier delays must not remain behind the new
    // one.
    ASSERT_TRUE(again->set_failure_actions({60, "", "", {{ScActionType::Restart, 10}}}));
    ASSERT_TRUE(again->set_failure_actions_flag(false));

    // Reads through the first handle, opened before the changes, which shows that a handle does
    // not hold on to an old configuration.
    cfg = svc.query_config();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->command_line, "/bin/true --service");
    EXPECT_EQ(cfg->display_name, "Brenlow Core");
    EXPECT_EQ(cfg->description, "Changed.");
    EXPECT_EQ(cfg->start_type, kServiceDemandStart);
    EXPECT_EQ(cfg->error_control, kServiceErrorNormal);  // untouched fields keep their values
    EXPECT_EQ(cfg->failure_actions, (FailureActions{60, "", "", {{ScActionType::Restart, 10}}}));
    EXPECT_FALSE(cfg->failure_actions_on_non_crash_failures);

    // A service that never ran.
    auto st = svc.query_status();
    // Stopped alone would not tell a service that ended from one that was never started; the exit
    // code makes the difference.
    ASSERT_TRUE(st);
    EXPECT_EQ(st->current_state, kServiceStopped);
    EXPECT_EQ(st->win32_exit_code, kErrorServiceNeverStarted);

    // A display name is unique among names and display names.
    auto create_scm = ServiceManager::open(kScManagerCreateService | kScManagerConnect);
    ASSERT_TRUE(create_scm);
    ServiceConfig other = definition("Other", fake_command());
    // Differs from the display name set above just in case, so it must collide even though the
    // service name is new.
    other.display_name = "brenlow core";
    EXPECT_EQ(code_of(create_scm->create_service(other, kServiceAllAccess)), 1078);
    // A slash is not allowed in a name and gives 123, the code for an invalid name. An empty
    // command line gives 87, the code for an invalid parameter.
    ServiceConfig bad = definition("Bad/Name", fake_command());
    EXPECT_EQ(code_of(create_scm->create_service(bad, kServiceAllAccess)), 123);
    bad = definition("NoCommand", "");
    EXPECT_EQ(code_of(create_scm->create_service(bad, kServiceAllAccess)), 87);
}

TEST_F(ServiceManagerTest, ExistingAndMissingServices) {
    Service svc = create("BrenlowCore", fake_command());
    auto scm = ServiceManager::open(kScManagerConnect | kScManagerCreateService);
    ASSERT_TRUE(scm);

    // The second spelling shows that creating compares names without regard to case, just as
    // opening does.
    for (const char* name : {"BrenlowCore", "BRENLOWCORE"}) {
        auto dup = scm->create_service(definition(name, fake_command()), kServiceAllAccess);
        ASSERT_FALSE(dup);
        EXPECT_EQ(dup.error().os_code, 1073);
        EXPECT_EQ(dup.error().text, "The specified service already exists. (os error 1073)");
    }

    auto missing = scm->open_service("Missing", kServiceDelete);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code, 1060);
    EXPECT_EQ(missing.error().text,
              "The specified service does not exist as an installed service. (os error 1060)");

    // Rights belong to the handle. This one was opened for status queries, so the other calls on
    // it fail with 5, access denied, even though the user could have asked for more.
    auto query_only = scm->open_service("BrenlowCore", kServiceQueryStatus);
    ASSERT_TRUE(query_only);
    EXPECT_EQ(code_of(query_only->delete_service()), 5);
    EXPECT_EQ(code_of(query_only->start()), 5);
    EXPECT_EQ(code_of(query_only->control(kServiceControlStop)), 5);

    ASSERT_TRUE(svc.delete_service());
    // The handle outlives the service and answers 1072, marked for deletion, while opening by name
    // already gives 1060, not installed.
    EXPECT_EQ(code_of(svc.delete_service()), 1072);
    EXPECT_EQ(code_of(scm->open_service("BrenlowCore", kServiceDelete)), 1060);

    // The name is free again, and the old handle does not reach the new service.
    Service fresh = create("BrenlowCore", fake_command());
    // The handle stays tied to the service it was opened for. If it were matched by name alone, it
    // would now change the new service.
    EXPECT_EQ(code_of(svc.set_description("x")), 1072);
    EXPECT_TRUE(fresh.set_description("x"));
}

TEST_F(ServiceManagerTest, ConcurrentCreatesLoseNothing) {
    // Six threads with five services each must leave 30 entries. If two creates read the same old
    // database and both wrote it back, one entry would be lost and the count would be lower.
    constexpr int kThreads = 6, kEach = 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread opens a manager handle of its own and uses names built from its number, so
        // no create can fail because of a duplicate.
        threads.emplace_back([this, t] {
            auto scm = ServiceManager::open(kScManagerConnect | kScManagerCreateService);
            ASSERT_TRUE(scm);
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(scm->create_service(definition(fmt::format("S{}_{}", t, i), "/bin/true"), 0));
        });
    }
    // Everything must be written before the database is loaded and counted.
    for (auto& th : threads)
        th.join();
    auto entries = svcdb::load(root_ / "services");
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(ServiceManagerTest, StartAndStopThroughTheControlChannel) {
    Service svc = create("BrenlowCore", fake_command());

    // Two starts at once: one launches, the other finds it running.
    auto scm = ServiceManager::open(kScManagerConnect);
    ASSERT_TRUE(scm);
    // A second handle for the second thread, so the two starts meet in the manager and not in one
    // shared object.
    auto second = scm->open_service("BrenlowCore", kServiceStart);
    ASSERT_TRUE(second);
    auto a = std::async(std::launch::async, [&] { return code_of(svc.start()); });
    auto b = std::async(std::launch::async, [&] { return code_of(second->start()); });
    // Either thread may win, so the codes are compared without order: one 0 and one 1056, already
    // running.
    std::multiset<int> codes{a.get(), b.get()};
    EXPECT_EQ(codes, (std::multiset<int>{0, 1056}));

    // A successful start does not yet mean running: the service may still be start pending.
    ASSERT_TRUE(wait_for([&] { return in_state(svc, kServiceRunning); }));
    auto again = svc.start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, "An instance of the service is already running. (os error 1056)");
    auto running = svc.query_status_process();
    ASSERT_TRUE(running);
    EXPECT_NE(running->process_id, 0u);
    EXPECT_EQ(running->status.controls_accepted, kServiceAcceptStop | kServiceAcceptShutdown);

    auto stopped = svc.control(kServiceControlStop);
    ASSERT_TRUE(stopped) << stopped.error().text;
    ASSERT_TRUE(wait_for([&] { return in_state(svc, kServiceStopped); }));
    // The process check comes after the supervisor has ended, because a service may report stopped
    // while its process is still finishing.
    ASSERT_TRUE(supervisor_gone("BrenlowCore"));
    EXPECT_FALSE(process_running(static_cast<pid_t>(running->process_id)));

    auto history = svc.status_history();
    ASSERT_TRUE(history);
    EXPECT_EQ(states_of(*history), (std::vector<std::uint32_t>{2, 4, 1}));
    // The first report keeps its progress details: checkpoint 1 and a wait hint of 30 seconds.
    EXPECT_EQ((*history)[0].status.checkpoint, 1u);
    EXPECT_EQ((*history)[0].status.wait_hint, 30000u);
    EXPECT_EQ(history->back().status.win32_exit_code, 0u);
    // One process id throughout shows that the records come from a single run without a restart.
    for (const auto& r : *history)
        EXPECT_EQ(r.process_id, running->process_id);
    auto final_status = svc.query_status_process();
    ASSERT_TRUE(final_status);
    EXPECT_EQ(final_status->status, history->back().status);
    // The history still names the old process, but the current status must not, since that id may
    // soon belong to another one.
    EXPECT_EQ(final_status->process_id, 0u);

    auto lines = log_lines();
    // The log shows the other side: the stop arrived as control 1, and the service main returned
    // by itself instead of being killed.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "control 1"), lines.end());
    EXPECT_EQ(lines.back(), "main returned");

    // The stopped service has nobody to receive a control, which gives 1062 and not a timeout.
    auto late = svc.control(kServiceControlStop);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "The service has not been started. (os error 1062)");

    // A stopped service starts again, with a fresh history.
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(wait_for([&] { return in_state(svc, kServiceRunning); }));
    ASSERT_TRUE(svc.control(kServiceControlStop));
    ASSERT_TRUE(wait_for([&] { return in_state(svc, kServiceStopped); }));
    // Three records and not six: a new start begins a new history, unlike an automatic restart,
    // which continues it.
    EXPECT_EQ(states_of(*svc.status_history()), (std::vector<std::uint32_t>{2, 4, 1}));
}

TEST_F(ServiceManagerTest, ControlsReachTheHandler) {
    // The 400 ms delay holds the service in start pending long enough for the early stop below to
    // meet it there.
    Service svc = create("BrenlowCore", fake_command("--start-delay 400"));
    ASSERT_TRUE(svc.start());

    // Start pending accepts no controls.
    EXPECT_EQ(code_of(svc.control(kServiceControlStop)), 1061);
    // The controls that follow need a running service, so this wait has to come before them.
    ASSERT_TRUE(wait_for([&] { return in_state(svc, kServiceRunning); }));

    // Interrogate changes nothing and returns the current status, so the service must still be
    // running afterwards.
    auto interrogated = svc.control(kServiceControlInterrogate);
    ASSERT_TRUE(interrogated) << interrogated.error().text;
    EXPECT_EQ(interrogated->current_state, kServiceRunning);

    struct Case {
        std::uint32_t control;
        int code;
    };
    // Three kinds of refusal: 120 comes from the handler, 1052 from a control the service does not
    // accept, and 87 from the range, since 0 and 256 lie just outside 1 to 255.
    const Case refused[] = {
        {200, 120},                    // user-defined: the handler's own answer
        {kServiceControlPause, 1052},  // not accepted by the service
        {0, 87},
        {256, 87},
    };
    for (const auto& c : refused)
        EXPECT_EQ(code_of(svc.control(c.control)), c.code) << c.control;
    EXPECT_TRUE(in_state(svc, kServiceRunning));

    ASSERT_TRUE(svc.control(kServiceControlShutdown));
    ASSERT_TRUE(wait_for([&] { return in_state(svc, kServiceStopped); }));
    EXPECT_EQ(states_of(*svc.status_history()), (std::vector<std::uint32_t>{2, 4, 1}));

    std::vector<std::string> controls;
    for (const auto& l : log_lines())
        if (l.starts_with("control ")) controls.push_back(l);
    // Lists what got through: 4 is interrogate, 200 the user-defined one and 5 shutdown. The early
    // stop, the pause and the two out-of-range values are absent, so they were refused before the
    // handler.
    EXPECT_EQ(controls, (std::vector<std::string>{"control 4", "control 200", "control 5"}));
}

TEST_F(ServiceManagerTest, CommandLineWithSpaces) {
    fs::path dir = root_ / "dir with space";
    fs::create_directories(dir);
    fs::path program = dir / "fake service";
    // A copy is needed because the spaces must be in the path of the program itself.
    fs::copy_file(fake_service(), program);
    fs::path log = root_ / "log file.txt";

    // Inside a quoted argument, a backslash before a quote makes it part of the text: "arg
    // \"quoted\"" arrives as one argument, arg "quoted".
    Service svc = create("Spaced", quoted(program) + " --log " + quoted(log) + R"( "arg \"quoted\"" plain)");
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(wait_for([&] { return in_state(svc, kServiceRunning); }));
    // The service writes its arguments as the first log line; later lines are about its run.
    std::string first = read_text(log).substr(0, read_text(log).find('\n'));
    EXPECT_EQ(first, "args [--log] [" + log.string() + "] [arg \"quoted\"] [plain]");
    ASSERT_TRUE(svc.control(kServiceControlStop));

    // Unquoted, the path ends at the first space.
    Service unquoted = create("Unquoted", program.string() + " --log " + quoted(log));
    auto started = unquoted.start();
    ASSERT_FALSE(started);
    // The program is now taken to be the path up to "dir", which does not exist, so the launch
    // fails with 2, file not found.
    EXPECT_EQ(started.error().os_code, 2);
    EXPECT_TRUE(supervisor_gone("Unquoted"));
    auto st = unquoted.query_status();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->current_state, kServiceStopped);
    // The failed launch is also kept as the exit code, so a later query can tell it from a service
    // that was never started.
    EXPECT_EQ(st->win32_exit_code, 2u);
}

TEST_F(ServiceManagerTest, ProcessEndingBeforeItsFirstReportFailsTheStart) {
    // The start waits for the first report. A process that ends before it must therefore end the
    // wait with an error, and leave no supervisor behind.
    Service svc = create("Early", fake_command("--exit-early"));
    auto started = svc.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, "The process terminated unexpectedly. (os error 1067)");
    EXPECT_TRUE(supervisor_gone("Early"));
}

TEST_F(ServiceManagerTest, KilledProcessRestartsAfterOneSecond) {
    Service svc = create("BrenlowCore", fake_command());
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(wait_for([&] { return in_state(svc, kServiceRunning); }));
    auto first = svc.query_status_process();
    ASSERT_TRUE(first);
    const std::uint32_t pid1 = first->process_id;

    // Taken before the kill, so the measured gap can come out longer than the real delay but not
    // shorter, which the lower bound below relies on.
    std::int64_t killed_at = now_ms();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid1), SIGKILL), 0);
    // Between the crash and the restart the service shows stopped by an aborted process.
    ASSERT_TRUE(wait_for([&] {
        auto s = svc.query_status();
        return s && s->current_state == kServiceStopped && s->win32_exit_code == kErrorProcessAborted;
    }));
    ASSERT_TRUE(wait_for(
        [&] {
            auto s = svc.query_status_process();
            // A new process id is required as well, because the status could otherwise still be
            // the one from before the crash.
            return s && s->process_id != pid1 && s->process_id != 0 &&
                   s->status.current_state == kServiceRunning;
        },
        4s));

    auto history = svc.status_history();
    ASSERT_TRUE(history);
    // The history holds what the service reports, and a killed process reports nothing. So there
    // is no 1 between the runs, although the query did show stopped.
    EXPECT_EQ(states_of(*history), (std::vector<std::uint32_t>{2, 4, 2, 4}));
    // Record 2 is the first report of the second run, so the time includes launching. The upper
    // bound leaves 1.5 seconds for that.
    std::int64_t restarted_at = (*history)[2].unix_ms;
    EXPECT_NE((*history)[2].process_id, pid1);
    EXPECT_GE(restarted_at - killed_at, 1000);
    EXPECT_LT(restarted_at - killed_at, 2500);

    // A stop that ends cleanly is not a failure.
    ASSERT_TRUE(svc.control(kServiceControlStop));
    ASSERT_TRUE(supervisor_gone("BrenlowCore"));
    // The clean stop adds one record and no further run, even though restart actions are
    // configured.
    EXPECT_EQ(states_of(*svc.status_history()), (std::vector<std::uint32_t>{2, 4, 2, 4, 1}));
}

TEST_F(ServiceManagerTest, StartOrDeleteDuringTheRestartDelay) {
    Service svc = create("BrenlowCore", fake_command());
    // A restart delay far beyond the bounds below, so only an early start or end stays within them.
    ASSERT_TRUE(svc.set_failure_actions({600, "", "", {{ScActionType::Restart, 20000}}}));
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(wait_for([&] { return in_state(svc, kServiceRunning); }));
    // Returns once the crash is visible as stopped, which is the start of the restart delay. An
    // ASSERT in here leaves just the lambda, not the test.
    auto kill_service = [&] {
        auto s = svc.query_status_process();
        ASSERT_TRUE(s);
        ASSERT_EQ(::kill(static_cast<pid_t>(s->process_id), SIGKILL), 0);
        ASSERT_TRUE(wait_for([&] { return in_state(svc, kServiceStopped); }));
    };

    // A start while the supervisor waits to restart launches at once.
    kill_service();
    std::int64_t asked = now_ms();
    // Must not be refused as already running, although the supervisor is still alive and waiting.
    ASSERT_TRUE(svc.start());
    // Five seconds is far below the 20 second delay, so staying within it proves the start did not
    // wait for the planned restart.
    EXPECT_LT(now_ms() - asked, 5000);
    ASSERT_TRUE(wait_for([&] { return in_state(svc, kServiceRunning); }));
    EXPECT_EQ(states_of(*svc.status_history()).front(), kServiceStartPending);

    // A delete while it waits ends the supervisor without the restart.
    kill_service();
    asked = now_ms();
    // The service is not running, so the delete can take effect at once instead of waiting for a
    // stop.
    ASSERT_TRUE(svc.delete_service());
    ASSERT_TRUE(supervisor_gone("BrenlowCore"));
    EXPECT_LT(now_ms() - asked, 5000);
    // The handle still answers for the deleted service, and the answer shows that it was not
    // started again.
    EXPECT_TRUE(in_state(svc, kServiceStopped));
}

TEST_F(ServiceManagerTest, StartAutoStartsAutomaticServices) {
    Service automatic = create("Auto", fake_command());
    Service manual = create("Manual", fake_command());
    ServiceConfigChange demand;
    demand.start_type = kServiceDemandStart;
    // Both services begin as automatic ones; this makes the second the one that must be passed
    // over.
    ASSERT_TRUE(manual.change_config(demand));

    // Runs the supervisor program as a start-up job would, in a process of its own that finds the
    // database through the environment.
    std::string cmd = quoted(supervisor_program()) + " --start-auto";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(wait_for([&] { return in_state(automatic, kServiceRunning); }));
    // The exit code shows that the service was not started at all, where a stopped state could
    // also mean a run that has ended.
    EXPECT_EQ(manual.query_status()->win32_exit_code, kErrorServiceNeverStarted);
    // Running already is no failure.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(ServiceManagerTest, FailedStopsRestartAfterTheConfiguredDelays) {
    // Half the real delays: 500, 1000, 2500, 2500 ms.
    ::setenv("BRENLOW_SERVICE_DELAY_SCALE", "0.5", 1);
    // The service reports a stop with an error 50 ms into its run, so each run is short and the
    // delays make up most of the time.
    Service svc = create("BrenlowCore", fake_command("--fail-after 50"));
    ASSERT_TRUE(svc.start());

    // Splits the history into runs, beginning a new one wherever the process id changes. Records
    // of processes 7, 7, 7, 8, 8 become a run of three and a run of two.
    auto by_process = [&] {
        std::vector<std::vector<ServiceStatusRecord>> runs;
        auto h = svc.status_history();
        if (!h) return runs;
        for (const auto& r : *h) {
            if (runs.empty() || runs.back().front().process_id != r.process_id) runs.emplace_back();
            runs.back().push_back(r);
        }
        return runs;
    };
    // Five runs contain four restarts. The four delays add up to 6.5 seconds, so the limit of 15
    // leaves room for a slow machine.
    ASSERT_TRUE(wait_for([&] { return by_process().size() >= 5; }, 15s));
    ASSERT_TRUE(svc.delete_service());  // no further restarts

    // Read again after the delete. The first four runs are complete by now, and of the fifth just
    // the first record is used.
    auto runs = by_process();
    // The supervisor's own times bound a delay from above: a loaded machine may take
    // hundreds of milliseconds to bring a sanitized child up to its first report, and the
    // launch itself (fork, exec, the state file written) took 570 ms once on two busy cores.
    // A bound of a second over still catches an unscaled delay from the second restart on.
    std::map<std::uint32_t, std::int64_t> stopped, launched;
    // The output file carries the service name in lower case.
    std::istringstream output(read_text(root_ / "services" / "run" / "brenlowcore.output"));
    for (std::string line; std::getline(output, line);) {
        long long at = 0;
        unsigned pid = 0;
        int matched = 0;  // sscanf counts a conversion even when the text after it differs
        // A line starts with its time in milliseconds, and the event follows the first "] ". Lines
        // without either are skipped.
        auto text = line.find("] ");
        if (text == std::string::npos || std::sscanf(line.c_str(), "%lld", &at) != 1) continue;
        const char* event = line.c_str() + text + 2;
        // The %n is reached only when the text before it matched in full, so matched stays 0 for
        // an event that merely begins alike.
        if (std::sscanf(event, "launched pid=%u:%n", &pid, &matched) == 1 && matched > 0) launched[pid] = at;
        else if (std::sscanf(event, "pid=%u reported stopped%n", &pid, &matched) == 1 && matched > 0)
            stopped[pid] = at;
    }
    // Half of 1000, 2000 and 5000. The fourth failure is past the end of the list and repeats the
    // last delay.
    const std::int64_t delays[] = {500, 1000, 2500, 2500};
    for (std::size_t k = 0; k < 4; ++k) {
        ASSERT_EQ(states_of(runs[k]), (std::vector<std::uint32_t>{2, 4, 1}));
        EXPECT_EQ(runs[k].back().status.win32_exit_code, kErrorServiceSpecificError);
        EXPECT_EQ(runs[k].back().status.service_specific_exit_code, 1u);
        // Runs from the stopped report to the first report of the next process, so it includes the
        // launch and is held to a lower bound alone.
        std::int64_t gap = runs[k + 1].front().unix_ms - runs[k].back().unix_ms;
        EXPECT_GE(gap, delays[k]) << "restart " << k + 1;
        std::uint32_t before = runs[k].back().process_id, after = runs[k + 1].front().process_id;
        ASSERT_TRUE(stopped.contains(before) && launched.contains(after)) << "restart " << k + 1;
        // The supervisor's own times leave out the child's start-up, so they can have an upper
        // bound too. For the second restart, 980 to 1999 ms pass, and an unscaled delay of 2000
        // would not.
        std::int64_t waited = launched[after] - stopped[before];
        EXPECT_GE(waited, delays[k] - 20) << "restart " << k + 1;
        EXPECT_LT(waited, delays[k] + 1000) << "restart " << k + 1;
    }
}

TEST_F(ServiceManagerTest, FailedStopWithoutTheFlagIsFinal) {
    ::setenv("BRENLOW_SERVICE_DELAY_SCALE", "0.1", 1);
    Service svc = create("BrenlowCore", fake_command("--fail-after 50"));
    // With the flag off, just a crash counts as a failure. This service reports its stop properly,
    // so the error code alone must not lead to a restart.
    ASSERT_TRUE(svc.set_failure_actions_flag(false));
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(wait_for([&] { return in_state(svc, kServiceStopped); }));
    ASSERT_TRUE(supervisor_gone("BrenlowCore"));
    // The scaled first delay would be 100 ms, so a wrong restart would have shown by the end of
    // this wait.
    std::this_thread::sleep_for(300ms);  // beyond the first (scaled) restart delay

    auto st = svc.query_status();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->win32_exit_code, kErrorServiceSpecificError);
    EXPECT_EQ(st->service_specific_exit_code, 1u);
    // One run and nothing after it. A restart would have added further records.
    EXPECT_EQ(states_of(*svc.status_history()), (std::vector<std::uint32_t>{2, 4, 1}));
}

TEST_F(ServiceManagerTest, DeadSupervisorIsNotReportedRunning) {
    Service svc = create("BrenlowCore", fake_command());
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(wait_for([&] { return in_state(svc, kServiceRunning); }));
    auto running = svc.query_status_process();
    ASSERT_TRUE(running);
    pid_t service_pid = static_cast<pid_t>(running->process_id);
    // The supervisor starts the service itself, so it is found as the parent of the service
    // process.
    pid_t supervisor = parent_of(service_pid);
    // Makes sure the parent is the supervisor program before it is killed; the lookup gives 0 for
    // a vanished process.
    ASSERT_TRUE(owned(supervisor));

    ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] {
        auto s = svc.query_status_process();
        // Nobody is left to record the stop, so the manager has to notice that the supervisor is
        // dead and must not repeat the last stored state, which was running.
        return s && s->status.current_state == kServiceStopped && s->process_id == 0;
    }));
    EXPECT_EQ(svc.query_status()->win32_exit_code, kErrorProcessAborted);
    // The service does not outlive its supervisor.
    EXPECT_TRUE(wait_for([&] { return !process_running(service_pid); }));
    EXPECT_EQ(code_of(svc.control(kServiceControlStop)), 1062);

    // What the dead supervisor left in the run folder must not block a new start.
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(wait_for([&] { return in_state(svc, kServiceRunning); }));
}

TEST_F(ServiceManagerTest, DeletingARunningServiceRemovesItWhenItStops) {
    Service svc = create("BrenlowCore", fake_command());
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(wait_for([&] { return in_state(svc, kServiceRunning); }));
    // Deleting does not stop the service. The entry is marked and stays until the service ends.
    ASSERT_TRUE(svc.delete_service());

    auto scm = ServiceManager::open(kScManagerConnect | kScManagerCreateService);
    ASSERT_TRUE(scm);
    // The name remains taken while the old service runs. The code is 1072, marked for deletion,
    // and not 1073, already exists.
    EXPECT_EQ(code_of(scm->create_service(definition("BrenlowCore", fake_command()), 0)), 1072);
    EXPECT_TRUE(in_state(svc, kServiceRunning));

    ASSERT_TRUE(svc.control(kServiceControlStop));
    ASSERT_TRUE(supervisor_gone("BrenlowCore"));
    // The removal comes with the end of the service, so the name is looked up after the supervisor
    // has gone.
    EXPECT_EQ(code_of(scm->open_service("BrenlowCore", kServiceQueryStatus)), 1060);
}

// Runs `body` in a child process under the user nobody and collects the codes it writes.
std::vector<int> as_nobody(const std::function<std::vector<int>()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    // A separate process is needed because giving up root cannot be undone. The child leaves
    // through _exit, so it does not run the test program's exit handlers or flush its copied
    // buffers.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Stays a single -1 if dropping the rights fails, so the body is not run as root and the
        // comparison fails visibly.
        std::vector<int> codes{-1};
        // The user id goes last: without root, the process could no longer change its groups.
        if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
            ::setresuid(65534, 65534, 65534) == 0)
            codes = body();
        [[maybe_unused]] auto n = ::write(fds[1], codes.data(), codes.size() * sizeof(int));
        ::_exit(0);
    }
    ::close(fds[1]);
    std::vector<int> out;
    int v;
    // Reads until the pipe ends, which needs the parent's own write end to be closed first.
    // Waiting for the child comes afterwards, so it cannot be stuck on a full pipe.
    while (::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v))
        out.push_back(v);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
}

TEST_F(ServiceManagerTest, OtherUsersMayNotChangeTheDatabase) {
    Service svc = create("BrenlowCore", fake_command());
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(wait_for([&] { return in_state(svc, kServiceRunning); }));

    if (::geteuid() != 0) {
        // Without root, a read-only database folder stands in for one owned by another user.
        fs::permissions(root_ / "services", fs::perms(0555));
        EXPECT_EQ(code_of(ServiceManager::open(kScManagerConnect | kScManagerCreateService)), 5);
        // Opened again before leaving, because the teardown has to change the database.
        fs::permissions(root_ / "services", fs::perms(0755));
        return;
    }
    std::vector<int> codes = as_nobody([] {
        std::vector<int> out;
        out.push_back(code_of(ServiceManager::open(kScManagerConnect | kScManagerCreateService)));
        auto scm = ServiceManager::open(kScManagerConnect);
        out.push_back(code_of(scm));
        if (!scm) return out;
        // Asks for one right at a time, so each refusal is tested by itself and not hidden behind
        // another.
        for (std::uint32_t rights : {kServiceStart, kServiceStop, kServiceDelete, kServiceChangeConfig})
            out.push_back(code_of(scm->open_service("BrenlowCore", rights)));
        // A missing service is reported as missing even to a user who could not start it, so 1060
        // is expected and not 5.
        out.push_back(code_of(scm->open_service("Missing", kServiceStart)));
        auto reader = scm->open_service("BrenlowCore", kServiceQueryStatus | kServiceInterrogate);
        out.push_back(code_of(reader));
        if (!reader) return out;
        auto st = reader->query_status();
        // Errors are sent as negative numbers, so that a code cannot be mistaken for a state.
        out.push_back(st ? static_cast<int>(st->current_state) : -st.error().os_code);
        out.push_back(code_of(reader->control(kServiceControlInterrogate)));
        return out;
    });
    // In order: opening to create is refused, connecting works, the four changing rights are
    // refused, the missing service gives 1060, opening to read works, the state is 4 for running,
    // and interrogate succeeds.
    EXPECT_EQ(codes, (std::vector<int>{5, 0, 5, 5, 5, 5, 1060, 0, 4, 0}));
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// The sc lines the app runs, answered from this manager in the Windows tool's layout.
TEST_F(ServiceManagerTest, ScFormsQueryConfigureAndStart) {
    // Returns exit code and output together. A call that could not be run at all gives -1, which
    // matches none of the codes expected here.
    auto sc = [](const std::vector<std::string>& args) {
        auto r = run_system_command("sc", args, 10s);
        EXPECT_TRUE(r) << r.error().text;
        return r ? std::pair{r->exit_code, std::string(r->out.begin(), r->out.end())} : std::pair{-1, std::string()};
    };
    auto missing = sc({"query", "BrenlowCore"});
    EXPECT_EQ(missing.first, 1060);
    // Compared in full, since a caller may read this text: the line ends are \r\n, and the message
    // lacks the "(os error ...)" ending that the manager's own errors have.
    EXPECT_EQ(missing.second, "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
                              "The specified service does not exist as an installed service.\r\n\r\n");

    Service svc = create("BrenlowCore", fake_command());
    auto stopped = sc({"query", "BrenlowCore"});
    EXPECT_EQ(stopped.first, 0);
    // The column widths and the space before the line end are part of the layout, so they belong
    // to the searched text.
    EXPECT_NE(stopped.second.find("SERVICE_NAME: BrenlowCore \r\n"), std::string::npos) << stopped.second;
    EXPECT_NE(stopped.second.find("        STATE              : 1  STOPPED \r\n"), std::string::npos) << stopped.second;

    auto config = sc({"qc", "BrenlowCore"});
    EXPECT_EQ(config.first, 0);
    EXPECT_TRUE(config.second.starts_with("[SC] QueryServiceConfig SUCCESS\r\n\r\nSERVICE_NAME: BrenlowCore\r\n"));
    // The configuration shows start type 2, as the definition asks for an automatic start, and the
    // command line unchanged with its quotes.
    EXPECT_NE(config.second.find("        START_TYPE         : 2   AUTO_START\r\n"), std::string::npos);
    EXPECT_NE(config.second.find("        BINARY_PATH_NAME   : " + fake_command() + "\r\n"), std::string::npos);

    auto started = sc({"start", "BrenlowCore"});
    EXPECT_EQ(started.first, 0) << started.second;
    // Starting prints a process id line. Its value changes with every run, so just the label is
    // checked.
    EXPECT_NE(started.second.find("        PID                : "), std::string::npos) << started.second;
    ASSERT_TRUE(wait_for([&] { return in_state(svc, kServiceRunning); }));
    auto running = sc({"query", "BrenlowCore"});
    EXPECT_NE(running.second.find("        STATE              : 4  RUNNING \r\n"), std::string::npos) << running.second;
    EXPECT_NE(running.second.find("(STOPPABLE, "), std::string::npos) << running.second;
    auto again = sc({"start", "BrenlowCore"});
    // The exit code repeats the manager's error, so a script can tell "already running" from other
    // failures without reading the text.
    EXPECT_EQ(again.first, 1056);
    EXPECT_EQ(again.second, "[SC] StartService FAILED 1056:\r\n\r\nAn instance of the service is already running.\r\n\r\n");

    // Only plain service names reach the manager.
    auto odd = run_system_command("sc", {"query", "../BrenlowCore"}, 10s);
    ASSERT_TRUE(odd);
    // The exit code is 1 and not 1060, which shows that the name was turned down before any
    // lookup.
    EXPECT_EQ(odd->exit_code, 1);
}

}  // namespace
}  // namespace platform
