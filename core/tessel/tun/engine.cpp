#include "tessel/tun/engine.hpp"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/dns.hpp"
#include "engine/dns_answer_cache.hpp"
#include "engine/fakeip.hpp"
#include "engine/router.hpp"
#include "engine/tun/net_setup.hpp"
#include "engine/tun/pump.hpp"
#include "engine/tun/run_state.hpp"
#include "engine/tun/tun_cleanup.hpp"
#include "engine/tun/tun_counters.hpp"
#include "engine/tun/tun_dns_responder.hpp"
#include "engine/tun/tun_writer.hpp"
#include "engine/tun/udp_channel.hpp"
#include "engine/tun_dns.hpp"
#include "net/ip_literal.hpp"
#include "platform/open_file_limit.hpp"
#include "platform/tun_device.hpp"
#include "runtime/event.hpp"
#include "runtime/log.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "tessel/base/accept_loops.hpp"
#include "tessel/tun/system_tcp.hpp"
#include "tessel/udp/forwarder.hpp"

namespace tessel::tun {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
namespace etun = engine::tun;

namespace {

constexpr const char* kEngineLog = "ovra_engine::tun_engine";
constexpr const char* kTunnelType = "utun";
constexpr std::uint32_t kSessionCapacity = 0x400000;
constexpr int kBindAttempts = 10;
constexpr auto kBindPause = 200ms;
constexpr auto kStaleAdapterPause = 500ms;
constexpr std::size_t kConnPermits = 1024;
// Enough for the end of a run whose connections used up every other descriptor: the route and
// resolver commands with their pipes, and the threads that end meanwhile.
constexpr std::size_t kEndOfRunDescriptors = 16;

// The server's IPv4 addresses in resolution order, repeats kept; a literal needs no lookup.
asio::awaitable<Result<std::vector<std::string>>> server_addresses(std::string server) {
    if (server.size() <= 15 && net::parse_ipv4(server)) co_return std::vector<std::string>{server};
    TLOG_INFO(kEngineLog, "Pre-resolving {} before TUN activation...", server);
    auto lookup = [server] {
        std::vector<std::string> out;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(server.c_str(), "0", &hints, &res) != 0) return out;
        for (auto* ai = res; ai; ai = ai->ai_next) {
            if (ai->ai_family != AF_INET) continue;
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            out.push_back(engine::Ipv4(ntohl(sin->sin_addr.s_addr)).to_string());
        }
        ::freeaddrinfo(res);
        return out;
    };
    auto resolving = runtime::spawn_blocking(std::move(lookup));
    auto found = co_await std::move(resolving);
    if (found.empty()) co_return fail(ErrorKind::Other, "cannot resolve server " + server);
    co_return found;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", items[i]);
    return out + "]";
}

// The first adapter open or create of the process installs the driver's default logger, which
// keeps the driver's levels; from the second engine run on the engine's own one stays, at debug.
void install_adapter_logger(platform::AdapterLibrary& library) {
    static std::atomic<bool> opened_before{false};
    if (!opened_before.exchange(true)) {
        platform::set_adapter_logger(library, [](int level, std::string_view message) {
            const auto lvl = level >= 2 ? log::Level::Error : level == 1 ? log::Level::Warn : log::Level::Info;
            TLOG(lvl, "wintun", "WinTun: {}", message);
        });
        return;
    }
    platform::set_adapter_logger(
        library, [](int, std::string_view message) { TLOG_DEBUG(kEngineLog, "WinTun: {}", message); });
}

Result<std::shared_ptr<platform::AdapterLibrary>> load_library() {
    platform::LibrarySearch search;
    auto library = platform::load_adapter_library(&search);
    for (const auto& step : search.steps) {
        if (step.loaded)
            TLOG_INFO(kEngineLog, "Loaded wintun.dll from {}", step.path);
        else if (!step.skipped)
            TLOG_WARN(kEngineLog, "Failed to load {}: {}", step.path, step.error);
    }
    if (!library) return fail(ErrorKind::Other, "load wintun.dll: " + library.error().text);
    return library;
}

Result<tcp::acceptor> bind_system_tcp(const asio::any_io_executor& ex, engine::Ipv4 address) {
    tcp::acceptor listener(ex);
    boost::system::error_code ec;
    const tcp::endpoint at(address, 0);
    listener.open(at.protocol(), ec);
    if (!ec) listener.bind(at, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(IoError::from_error_code(ec));
    return listener;
}

// Why the data path stopped on its own, set by the thread that ended while the engine was meant
// to run.
struct ThreadFailure {
    std::mutex mu;
    std::string reason;
    void set(std::string text) {
        std::lock_guard lock(mu);
        if (reason.empty()) reason = std::move(text);
    }
    std::string get() {
        std::lock_guard lock(mu);
        return reason;
    }
};

template <class F>
Result<std::thread> start_thread(const char* name, F body) {
    try {
        std::thread t(std::move(body));
        ::pthread_setname_np(t.native_handle(), name);
        return t;
    } catch (const std::system_error& e) {
        return fail(IoError::from_error_code(e.code()));
    }
}

// Stops this run's data path however the run ends (its end, a failed start, the frame
// destroyed by an abort): the flag first, so the pump that the shutdown event wakes ends
// without taking the wake-up for a read error, and the pump lets go of the session, which
// closes the adapter for the next run.
class DataPathStop {
  public:
    explicit DataPathStop(std::shared_ptr<platform::TunSession> session) : session_(std::move(session)) {}
    DataPathStop(const DataPathStop&) = delete;
    DataPathStop& operator=(const DataPathStop&) = delete;
    ~DataPathStop() { stop(); }

    void guard(std::shared_ptr<etun::RunFlag> running) { running_ = std::move(running); }
    void stop() {
        if (std::exchange(stopped_, true)) return;
        if (running_) running_->clear();
        (void)session_->set_shutdown();
    }

  private:
    std::shared_ptr<platform::TunSession> session_;
    std::shared_ptr<etun::RunFlag> running_;
    bool stopped_ = false;
};

// A failed start leaves nothing behind: the data path stops, what the start recorded is taken
// back and the slots are emptied.
void undo_start(DataPathStop& data_path) {
    data_path.stop();
    etun::clear_tun_globals();
    etun::cleanup_tun_routes();
}

asio::awaitable<void> wait_for_run_end(std::shared_ptr<runtime::Event> stopping) {
    co_await stopping->wait();
}

}  // namespace

asio::awaitable<Status> run_tun_engine(TunEngineOptions options) {
    const auto ex = co_await asio::this_coro::executor;
    std::optional<RoutesReady::Sender> routes_ready = std::move(options.routes_ready);

    // 1-2. Server addresses.
    auto resolving = server_addresses(options.server);
    auto server_ips = co_await std::move(resolving);
    if (!server_ips) co_return fail(server_ips.error());
    TLOG_INFO(kEngineLog, "Server IPs for bypass: {}", quoted_list(*server_ips));

    // 3-4. Driver library and its logger.
    auto library = load_library();
    if (!library) co_return fail(library.error());
    install_adapter_logger(**library);

    // What an earlier run that was killed left behind goes before anything is added.
    etun::recover_tun_leftovers();
    etun::clear_tun_globals();

    // 5. Stale adapter.
    if (auto stale = platform::open_tun_adapter(*library, etun::kAdapterName)) {
        TLOG_INFO(kEngineLog, "Deleting stale Wintun adapter 'Ovra'");
        stale->reset();
        co_await runtime::sleep_for(kStaleAdapterPause);
    }

    // 6-7. Adapter and session.
    auto adapter = platform::create_tun_adapter(*library, etun::kAdapterName, kTunnelType);
    if (!adapter) co_return fail(ErrorKind::Other, "create adapter: " + adapter.error().text);
    TLOG_INFO(kEngineLog, "Wintun adapter ready, server bypass: {}", options.server);
    auto session = platform::start_tun_session(*adapter, kSessionCapacity);
    if (!session) co_return fail(ErrorKind::Other, "start session: " + session.error().text);
    etun::TUN_SESSION.store(*session);
    DataPathStop data_path(*session);

    // 8. Routes, address, MTU, DNS.
    if (auto configured = etun::configure_routes(*server_ips, (*adapter)->ifindex(), options.mtu); !configured) {
        if (routes_ready) routes_ready->send(std::unexpected("configure_routes: " + configured.error().text));
        undo_start(data_path);
        co_return fail(configured.error());
    }

    // 9. Running flag.
    auto running = std::make_shared<etun::RunFlag>(true);
    etun::TUN_RUN_FLAG.store(running);
    data_path.guard(running);

    // The connections of this run may use up the process's descriptors; its end must not find
    // none left.
    platform::DescriptorReserve end_of_run(kEndOfRunDescriptors);

    // 10. SystemTCP listener.
    const auto nat_timing = etun::nat_timing_from_environment();
    auto nat = std::make_shared<etun::NatTable>(etun::Clock::now, nat_timing.idle_limit);
    auto system_tcp = std::make_shared<SystemTcp>(SystemTcp{.nat = std::move(nat), .env = options.tcp});
    std::optional<tcp::acceptor> listener;
    IoError bind_error;
    for (int attempt = 1; attempt <= kBindAttempts; ++attempt) {
        auto bound = bind_system_tcp(ex, system_tcp->tun_ip);
        if (bound) {
            listener.emplace(std::move(*bound));
            break;
        }
        bind_error = bound.error();
        co_await runtime::sleep_for(kBindPause);
    }
    if (!listener) {
        end_of_run.release();
        undo_start(data_path);
        co_return fail(bind_error);
    }
    boost::system::error_code ec;
    system_tcp->port = listener->local_endpoint(ec).port();
    auto sweeper = runtime::spawn_task(ex, sweep_nat_table(system_tcp->nat, nat_timing.sweep_interval));
    TLOG_INFO(kEngineLog, "SystemTCP on {}:{}", system_tcp->tun_ip.to_string(), system_tcp->port);

    // 11-12. Firewall rule, then the routes are ready.
    etun::install_systemtcp_firewall_rule(system_tcp->port);
    if (routes_ready) routes_ready->send({});

    // 13. Channels and the DNS step.
    auto [writer_tx, writer_rx] = etun::make_writer_channel();
    auto [udp_tx, udp_rx] = etun::make_udp_channel();
    auto& counters = etun::tun_counters();
    static const engine::TunDnsPolicy policy{engine::router_slot(),  engine::route_counters(),
                                             engine::fakeip_pool(),  engine::dns_answer_cache(),
                                             engine::dns_resolver(), engine::tun_dns_counters()};
    auto dns = std::make_shared<etun::TunDnsResponder>(etun::tun_dns_answer(policy), writer_tx, counters);
    auto pump_context = std::make_shared<etun::PumpContext>();
    pump_context->nat = system_tcp->nat;
    pump_context->tun_ip = system_tcp->tun_ip;
    pump_context->peer_ip = system_tcp->peer_ip;
    pump_context->port = system_tcp->port;

    // 14-15. Writer and pump threads. A thread that ends while the engine is meant to run ends
    // the engine: it says why and clears the flag, which wakes the accept loop.
    auto failure = std::make_shared<ThreadFailure>();
    auto writer = start_thread("tun-write", [rx = std::move(writer_rx), running, session = *session, &counters,
                                             failure]() mutable {
        etun::tun_writer_loop(std::move(rx), running, std::move(session), counters);
        if (running->is_set()) {
            failure->set("TUN writer ended");
            running->clear();
        }
    });
    if (!writer) {
        undo_start(data_path);
        co_return fail(writer.error());
    }
    writer->detach();
    auto pump = start_thread("tun-pump", [session = *session, pump_context, running, tx = writer_tx,
                                          utx = std::move(udp_tx), &counters, dns, failure]() mutable {
        etun::tun_pump_loop(std::move(session), std::move(pump_context), running, std::move(tx), std::move(utx),
                            counters, std::move(dns));
        if (running->is_set()) {
            failure->set("TUN packet pump ended");
            running->clear();
        }
    });
    auto udp_writer = writer_tx;
    writer_tx.reset();
    dns.reset();
    if (!pump) {
        undo_start(data_path);
        co_return fail(pump.error());
    }
    pump->detach();

    // 16. The UDP forwarder; it ends when the pump, the UDP channel's sender, is gone.
    auto forwarding = udp::udp_forwarder_loop(std::move(udp_rx), std::move(udp_writer), options.udp);
    auto udp = runtime::spawn_task(ex, std::move(forwarding));

    // 17. Accept loops, one on every worker, each running what it accepts itself: one accepting
    // thread that handed every connection to another worker capped the connection rate. A stop
    // ends them at once instead of at the next connection.
    auto conn_sem = std::make_shared<runtime::AsyncSemaphore>(kConnPermits);
    auto proxy_sem = std::make_shared<runtime::AsyncSemaphore>(kProxyPermits);
    auto dial_sem = std::make_shared<runtime::AsyncSemaphore>(kDialPermits);
    auto stopping = std::make_shared<runtime::Event>();
    // The wake-up goes with this frame, also when the runtime destroys the frame unfinished.
    struct WakeRegistration {
        std::shared_ptr<etun::RunFlag> flag;
        etun::RunFlag::WakeId id;
        ~WakeRegistration() { flag->remove(id); }
    };
    const WakeRegistration wake{running, running->on_clear([stopping] { stopping->set(); })};
    SharedSystemTcp shared_tcp = system_tcp;
    AcceptHooks hooks;
    hooks.accepted = [running, conn_sem, dial_fn = options.dial_fn, shared_tcp, proxy_sem, dial_sem](
                         tcp::socket socket, const tcp::endpoint&, runtime::Permit permit) {
        // Taken while the run was ending: nothing is started for it.
        if (!running->is_set()) return;
        const auto strand = socket.get_executor();
        asio::co_spawn(strand,
                       tun_tcp_conn_task(std::move(socket), conn_sem, std::move(permit), dial_fn, shared_tcp,
                                         proxy_sem, dial_sem),
                       asio::detached);
    };
    // Every accept error ends the run.
    hooks.passes = [](const boost::system::error_code&) { return false; };
    auto accepting = accept_on_every_worker(std::move(*listener), conn_sem, std::move(hooks));
    auto accept_end = co_await runtime::either(std::move(accepting), wait_for_run_end(stopping));
    // An accept that fails while the engine is meant to run ends it on its own: its owner must
    // learn of it, or the machine would go on without the tunnel it thinks it has.
    std::optional<IoError> accept_failure;
    if (const auto* failed = std::get_if<0>(&accept_end); failed && running->is_set()) {
        accept_failure = IoError::from_error_code(*failed);
        TLOG_WARN(kEngineLog, "accept: {}", accept_failure->text);
    }

    // End of the run; the accept loops have closed every handle of the listener.
    end_of_run.release();
    data_path.stop();
    sweeper.abort();
    // The forwarder ends with the pump and waits for its flows; it is stopped should that take
    // long, so that no task of this run is left waiting once the engine has returned.
    auto forwarder_end = runtime::with_timeout(udp.join(), std::chrono::seconds(4));
    if (!co_await std::move(forwarder_end)) {
        udp.abort();
        auto aborted = udp.join();
        co_await std::move(aborted);
    }
    etun::clear_tun_globals();
    etun::cleanup_tun_routes();
    TLOG_INFO(kEngineLog, "TUN engine stopped");
    if (auto reason = failure->get(); !reason.empty()) co_return fail(ErrorKind::Other, reason);
    if (accept_failure) {
        accept_failure->text = "accept: " + accept_failure->text;
        co_return fail(std::move(*accept_failure));
    }
    co_return Status{};
}

}  // namespace tessel::tun
