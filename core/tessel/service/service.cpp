// The service host: status reports, the control handler, the service-mode control API and the
// orderly stop.

#include "tessel/service/service.hpp"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/tun/tun_cleanup.hpp"
#include "engine/tun/tun_system.hpp"
#include "runtime/log_setup.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"
#include "srs/rule_set.hpp"
#include "tessel/control/api_guard.hpp"
#include "tessel/control/config_paths.hpp"
#include "tessel/service/service_dispatch.hpp"
#include "tessel/service/service_log.hpp"
#include "tessel/service/service_routes.hpp"
#include "tessel/service/service_session.hpp"
#include "tessel/stats/stats.hpp"

namespace tessel {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace platform;

namespace {

constexpr unsigned kServiceWorkers = 4;

ServiceStatus status_report(std::uint32_t state, std::uint32_t accepted, std::uint32_t win32, std::uint32_t specific,
                            std::uint32_t checkpoint, std::uint32_t wait_hint) {
    ServiceStatus s;
    s.service_type = kServiceWin32OwnProcess;
    s.current_state = state;
    s.controls_accepted = accepted;
    s.win32_exit_code = win32;
    s.service_specific_exit_code = specific;
    s.checkpoint = checkpoint;
    s.wait_hint = wait_hint;
    return s;
}

// The session's own 8 s bound applies, and an overrun is logged there. It is no failure of the
// stop: a failure exit would have the service manager restart a service that was asked to stop.
asio::awaitable<void> bounded_teardown() {
    auto teardown = shutdown_session();
    (void)co_await std::move(teardown);
}

struct StopWait {
    std::shared_ptr<StopChannel::Receiver> stop;
    void operator()() const { stop_wait_task(stop); }
};

asio::awaitable<void> wait_for_stop(std::shared_ptr<StopChannel::Receiver> stop) {
    StopWait wait{std::move(stop)};
    co_await runtime::spawn_blocking(std::move(wait));
}

}  // namespace

// The token written at installation; without it the API refuses every request.
std::optional<std::string> load_api_token() {
    auto token = read_api_token(api_token_path());
    if (token) return std::move(*token);
    append_service_log("API token unreadable (" + token.error().text + "); every API request is refused with 401");
    return std::nullopt;
}

// What a run that was killed left on the system goes before this run serves anything.
void recover_leftovers() {
    if (!engine::tun::installed_tun_system()) {
        if (auto r = engine::tun::install_platform_tun_system(); !r) {
            append_service_log("network configuration unavailable: " + r.error().text);
            return;
        }
    }
    if (auto undone = engine::tun::recover_tun_leftovers(); undone > 0)
        append_service_log("undid " + std::to_string(undone) + " TUN changes left by an earlier run");
}

std::uint32_t service_control_handler(std::uint32_t control, std::uint32_t, void*,
                                      const std::shared_ptr<StopChannel::Sender>& stop) {
    switch (control) {
    case kServiceControlStop:
    case kServiceControlShutdown: stop->send(); return 0;
    case kServiceControlInterrogate: return 0;
    default: return kErrorCallNotImplemented;
    }
}

void stop_wait_task(std::shared_ptr<StopChannel::Receiver> stop) { (void)stop->recv(); }

asio::awaitable<void> service_http_task(std::shared_ptr<tcp::acceptor> listener,
                                        std::shared_ptr<const HttpRouter> router, RequestGuard guard) {
    auto serve = serve_http(std::move(listener), std::move(router), std::move(guard));
    auto r = co_await std::move(serve);
    // Ending because the host aborted us at stop is no failure of the server.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (!r && cs.cancelled() == asio::cancellation_type::none)
        append_service_log("ERR ABNORMAL SERVICE HTTP_SERVE_EXIT: " + r.error().text);
}

asio::awaitable<Status> serve_service_api(ServiceStatusHandle status, std::shared_ptr<StopChannel::Receiver> stop) {
    if (auto r = ServiceHost::set_service_status(
            status, status_report(kServiceRunning, kServiceAcceptStop | kServiceAcceptShutdown, 0, 0, 0, 0));
        !r)
        co_return fail(r.error());

    recover_leftovers();
    // Rule sets are read as the system, on requests from a user: only below that user's folder.
    srs::set_rule_set_reader(confined_rule_set_reader(service_path_policy().read_roots));
    auto router = build_service_router([](std::string name, boost::json::value params) {
        return dispatch_command(std::move(name), std::move(params));
    });
    auto guard = ApiGuard::with_token(kServiceApiPort, load_api_token(), stats_counters().api_auth_refused);
    auto ex = co_await asio::this_coro::executor;
    auto listener = std::make_shared<tcp::acceptor>(ex);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), kServiceApiPort);
    listener->open(ep.protocol(), ec);
    if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener->bind(ep, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        auto err = IoError::from_error_code(ec);
        append_service_log("ERR ABNORMAL SERVICE HTTP_BIND_FAIL: " + err.text);
        co_return fail(err);
    }

    auto http = runtime::spawn_task(ex, service_http_task(listener, router, api_request_guard(guard)));
    // Awaitables are named before awaiting: GCC 12 destroys temporaries of co_await twice.
    auto http_done = http.join();
    auto stop_done = wait_for_stop(stop);
    auto either = runtime::either(std::move(http_done), std::move(stop_done));
    auto first = co_await std::move(either);

    if (first.index() == 1) {
        http.abort();
        auto joined = http.join();
        co_await std::move(joined);
        auto teardown = bounded_teardown();
        co_await std::move(teardown);
        co_return Status{};
    }
    append_service_log("ERR ABNORMAL SERVICE HTTP_TASK_EXITED");
    // Never leave the machine routed into a pipeline nobody controls any more.
    auto teardown = bounded_teardown();
    co_await std::move(teardown);
    co_return fail(ErrorKind::Other, "service HTTP task exited unexpectedly");
}

Status run_service() {
    // Named copies: GCC 12 mishandles lambda captures of structured bindings.
    auto channel = StopChannel::make();
    std::shared_ptr<StopChannel::Sender> sender = channel.first;
    std::shared_ptr<StopChannel::Receiver> receiver = channel.second;
    auto handle = ServiceHost::register_service_ctrl_handler(
        kServiceName, [sender](std::uint32_t control, std::uint32_t event_type, void* data) {
            return service_control_handler(control, event_type, data, sender);
        });
    if (!handle) return fail(handle.error());
    append_service_log("run_service: control handler registered");

    if (auto r = ServiceHost::set_service_status(*handle, status_report(kServiceStartPending, 0, 0, 0, 1, 30000)); !r)
        return fail(r.error());

    Status result;
    {
        runtime::Runtime rt(kServiceWorkers);
        result = rt.block_on([h = *handle, receiver]() { return serve_service_api(h, receiver); });
        auto stopped = result ? status_report(kServiceStopped, 0, 0, 0, 0, 0)
                              : status_report(kServiceStopped, 0, kErrorServiceSpecificError, 1, 0, 0);
        if (auto r = ServiceHost::set_service_status(*handle, stopped); !r) result = fail(r.error());
        rt.shutdown();  // a stop wait still blocked on the channel is left to the process end
    }
    return result;
}

void service_main(std::vector<std::string>) {
    append_service_log("service_main entered");
    log::install_service_logging();
    auto r = run_service();
    if (r)
        append_service_log("service_main: clean exit");
    else
        append_service_log("ERR ABNORMAL SERVICE EXIT: run_service Err: " + r.error().diagnostic());
}

int run_service_dispatcher() {
    auto r = ServiceHost::start_service_ctrl_dispatcher(kServiceName, service_main);
    if (!r) {
        std::fprintf(stderr, "service dispatcher failed: %s\n", r.error().diagnostic().c_str());
        return 1;
    }
    return 0;
}

}  // namespace tessel
