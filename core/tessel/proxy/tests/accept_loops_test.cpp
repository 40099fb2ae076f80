#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include <boost/asio/error.hpp>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tessel/dial/tests/proxy_test_support.hpp"
#include "tessel/base/accept_loops.hpp"

namespace tessel::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using proxy_testing::Client;
using namespace std::chrono_literals;

// What the hooks saw, from whichever worker ran them.
struct AcceptSeen {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<tcp::socket> sockets;
    std::vector<runtime::Permit> permits;
    std::size_t accepted = 0;
};

class AcceptLoops : public ::testing::Test {
  protected:
    // The sockets belong to the workers' contexts and the permits to `permits`: both go first.
    void TearDown() override { drop_accepted(); }

    // A listening socket on a port the system picks, made on one of the workers.
    tcp::acceptor listen(std::uint16_t port = 0) {
        tcp::acceptor a(rt.io());
        a.open(tcp::v4());
        a.set_option(tcp::acceptor::reuse_address(true));
        a.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
        a.listen(512);
        return a;
    }

    runtime::Task<boost::system::error_code> start(tcp::acceptor listener) {
        AcceptHooks hooks;
        hooks.accepted = [this](tcp::socket s, const tcp::endpoint&, runtime::Permit p) {
            std::lock_guard lock(seen.mutex);
            seen.threads.insert(std::this_thread::get_id());
            seen.sockets.push_back(std::move(s));
            seen.permits.push_back(std::move(p));
            ++seen.accepted;
        };
        hooks.passes = [](const boost::system::error_code&) { return false; };
        return runtime::spawn_task(rt.executor(),
                                   accept_on_every_worker(std::move(listener), permits, std::move(hooks)));
    }

    // Ends the listener and waits for it: a loop still waiting for a permit when the runtime goes
    // would leave its frame behind.
    void stop(runtime::Task<boost::system::error_code>& task) {
        task.abort();
        auto joined = rt.block_on(runtime::with_timeout(task.join(), std::chrono::milliseconds(2000)));
        EXPECT_TRUE(joined) << "the listener does not end";
    }

    std::size_t accepted() {
        std::lock_guard lock(seen.mutex);
        return seen.accepted;
    }

    bool accepted_within(std::size_t n, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (accepted() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    void drop_accepted() {
        std::lock_guard lock(seen.mutex);
        seen.sockets.clear();
        seen.permits.clear();
    }

    AcceptSeen seen;
    std::shared_ptr<runtime::AsyncSemaphore> permits = std::make_shared<runtime::AsyncSemaphore>(1024);
    // Last, so that it stops before what its tasks use goes away.
    runtime::Runtime rt{4};
};

TEST_F(AcceptLoops, ClientsAreTakenOnSeveralWorkersAndAWaitingWorkerHoldsNoPermit) {
    tcp::acceptor listener = listen();
    const std::uint16_t port = listener.local_endpoint().port();
    auto task = start(std::move(listener));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(permits->available(), 1024u) << "idle workers hold permits";

    std::vector<Client> clients;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> burst;
        std::mutex mutex;
        for (int i = 0; i < 16; ++i)
            burst.emplace_back([&] {
                Client c(port);
                std::lock_guard lock(mutex);
                clients.push_back(std::move(c));
            });
        for (auto& t : burst)
            t.join();
    }
    ASSERT_TRUE(accepted_within(320, 5s)) << accepted() << " of 320";
    // A worker woken with the others holds a permit for the moment its accept finds the backlog empty.
    for (int i = 0; i < 200 && permits->available() != 1024u - 320u; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(permits->available(), 1024u - 320u) << "one permit per accepted client";
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_GT(seen.threads.size(), 1u) << "every client was taken by one worker";
    }
    stop(task);
}

TEST_F(AcceptLoops, NoClientIsTakenWithoutAPermit) {
    permits = std::make_shared<runtime::AsyncSemaphore>(3);
    tcp::acceptor listener = listen();
    const std::uint16_t port = listener.local_endpoint().port();
    auto task = start(std::move(listener));
    std::vector<Client> clients;
    for (int i = 0; i < 6; ++i)
        clients.emplace_back(port);
    ASSERT_TRUE(accepted_within(3, 2s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(accepted(), 3u) << "the others wait in the backlog";
    drop_accepted();
    EXPECT_TRUE(accepted_within(6, 2s)) << accepted();
    stop(task);
}

TEST_F(AcceptLoops, AnAbortedListenerHasLetGoOfItsPortOnceItEnds) {
    // Every worker holds a handle of the listening socket; the port is free only once all are
    // closed, and the end of the task is where a rebuild binds it again.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        tcp::acceptor listener = listen();
        const std::uint16_t port = listener.local_endpoint().port();
        auto task = start(std::move(listener));
        { Client c(port); }
        ASSERT_TRUE(accepted_within(static_cast<std::size_t>(round) + 1, 2s));
        task.abort();
        auto joined = rt.block_on(runtime::with_timeout(task.join(), std::chrono::milliseconds(2000)));
        ASSERT_TRUE(joined) << "the listener does not end";
        ASSERT_TRUE(*joined);
        EXPECT_EQ(**joined, asio::error::operation_aborted);
        EXPECT_FALSE(Client(port).connected()) << "a handle still listens";
        tcp::acceptor again(rt.io());
        boost::system::error_code ec;
        again.open(tcp::v4());
        again.set_option(tcp::acceptor::reuse_address(true));
        again.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
        if (!ec) again.listen(512, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
}

TEST_F(AcceptLoops, AnAcceptErrorThatDoesNotPassEndsEveryLoopWithThatError) {
    // A listening socket shut for reading makes every accept fail: each loop ends on its own,
    // and the stop that the listener then sends must find no loop that is gone.
    tcp::acceptor listener = listen();
    const int fd = listener.native_handle();
    auto task = start(std::move(listener));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
    auto joined = rt.block_on(runtime::with_timeout(task.join(), std::chrono::milliseconds(2000)));
    ASSERT_TRUE(joined) << "the listener does not end";
    ASSERT_TRUE(*joined);
    EXPECT_EQ(**joined, asio::error::invalid_argument) << (*joined)->message();
    EXPECT_EQ(permits->available(), 1024u) << "a failed accept kept its permit";
}

// Holds every descriptor the process may still open, and gives them back on destruction.
class DescriptorsUsedUp {
  public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int next = ::dup(0);
        ::close(next);
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(next) + 32;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(0)) >= 0;)
            held_.push_back(fd);
    }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;
    ~DescriptorsUsedUp() {
        for (const int fd : held_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> held_;
};

TEST_F(AcceptLoops, AListenerOutOfDescriptorsEndsWithThatErrorAndStopsItsLoops) {
    // The loops fail to take the client for want of a descriptor, and the stop of the others
    // has none to spare either.
    tcp::acceptor listener = listen();
    const std::uint16_t port = listener.local_endpoint().port();
    auto task = start(std::move(listener));
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::this_thread::sleep_for(50ms);
    std::optional<std::optional<boost::system::error_code>> joined;
    {
        const DescriptorsUsedUp used_up;
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        joined = rt.block_on(runtime::with_timeout(task.join(), std::chrono::milliseconds(2000)));
    }
    ::close(client);
    ASSERT_TRUE(joined) << "the listener does not end";
    ASSERT_TRUE(*joined);
    EXPECT_EQ(**joined, asio::error::no_descriptors) << (*joined)->message();
    EXPECT_FALSE(Client(port).connected()) << "a handle still listens";
}

}  // namespace
}  // namespace tessel::proxy
