/*
 * Runs the service's side of the link to its supervisor. The dispatcher call takes over an
 * inherited socket, greets the supervisor, then uses three threads: one reads the socket, one runs
 * the service main, and the caller's own thread runs the control handler. A status report sends
 * STATUS and sleeps until the reader thread hands it the ACK. The threads meet in one Dispatcher
 * under its mu, while g_mu guards which Dispatcher is active. Handler registration and status
 * reports work only while a dispatcher is active, so the service main is the place to start them.
 */
#include "platform/service_host.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "service_channel.hpp"
#include "service_failure.hpp"

namespace platform {
namespace {

constexpr int kWelcomeTimeoutMs = 10000;
constexpr auto kAckTimeout = std::chrono::seconds(30);

struct Control {
    std::uint32_t seq = 0;
    std::uint32_t code = 0;
};

// The connection of this process to its supervisor, shared by the dispatcher's threads and
// whoever reports a status.
struct Dispatcher {
    explicit Dispatcher(int channel, std::uint64_t gen) : fd(channel), generation(gen) {}
    ~Dispatcher() { ::close(fd); }

    const int fd;
    // Also the value of the status handle, so a handle from an earlier dispatcher is refused.
    const std::uint64_t generation;

    std::mutex send_mu;    // one writer on the channel at a time
    std::mutex status_mu;  // one status report in flight

    // Guards the fields below. It is released before send and before the handler runs;
    // set_service_status takes status_mu first, then mu.
    std::mutex mu;
    std::condition_variable cv;
    ServiceHost::ControlHandler handler;
    std::deque<Control> controls;
    bool ack_ready = false;
    std::uint32_t ack_code = 0;
    bool channel_dead = false;
    bool main_returned = false;
    bool stopped_reported = false;

    bool send(std::string_view message) {
        std::lock_guard lock(send_mu);
        return svcchan::send_message(fd, message);
    }

    // Runs on its own thread: acknowledgements go to the reporting thread, controls to the
    // dispatcher's thread.
    void read_loop() {
        for (;;) {
            std::string msg;
            auto r = svcchan::recv_message(fd, msg, -1);
            if (r != svcchan::Recv::Message) break;
            auto w = svcchan::words(msg);
            std::lock_guard lock(mu);
            if (w.size() == 2 && w[0] == "ACK" && svcchan::parse_u32(w[1], ack_code)) {
                ack_ready = true;
                cv.notify_all();
            } else if (w.size() == 3 && w[0] == "CONTROL") {
                Control c;
                if (svcchan::parse_u32(w[1], c.seq) && svcchan::parse_u32(w[2], c.code)) {
                    controls.push_back(c);
                    cv.notify_all();
                }
            }
        }
        // Wakes a status report that would otherwise wait out its 30 s, and lets the dispatcher
        // end without a stopped report once the service main has returned.
        std::lock_guard lock(mu);
        channel_dead = true;
        cv.notify_all();
    }
};

std::mutex g_mu;
std::shared_ptr<Dispatcher> g_active;
std::uint64_t g_generation = 0;
bool g_running = false;

// Hands out a shared owner, so the socket stays open for a caller still using it after the
// dispatcher call has ended.
std::shared_ptr<Dispatcher> active() {
    std::lock_guard lock(g_mu);
    return g_active;
}

// The channel the supervisor passed down, after the greeting; -1 when there is none.
int connect_channel(std::string_view name) {
    const char* v = std::getenv(svcchan::kChannelVariable);
    if (v == nullptr) return -1;
    std::string_view text(v);
    int fd = -1;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    // The whole text must be a number: 12x stops short of the end and is refused, and -1 parses
    // but is negative.
    if (ec != std::errc{} || ptr != text.data() + text.size() || fd < 0) return -1;
    struct stat st {};
    int type = 0;
    socklen_t len = sizeof type;
    // The number could refer to some unrelated open file, so only a sequenced-packet socket, which
    // keeps message boundaries, is accepted.
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
        return -1;
    // Programs this service starts get neither the channel nor its number.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::unsetenv(svcchan::kChannelVariable);
    std::string reply;
    if (!svcchan::send_message(fd, fmt::format("HELLO {}", name)) ||
        svcchan::recv_message(fd, reply, kWelcomeTimeoutMs) != svcchan::Recv::Message || reply != "WELCOME") {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

tessel::Status ServiceHost::start_service_ctrl_dispatcher(std::string_view name, ServiceMain service_main) {
    std::shared_ptr<Dispatcher> d;
    {
        std::lock_guard lock(g_mu);
        if (g_running) return fail_code(kErrorServiceAlreadyRunning);
        // Set before the greeting, while g_active is still empty, so a second call during the
        // greeting is refused too.
        g_running = true;
    }
    int fd = connect_channel(name);
    if (fd < 0) {
        std::lock_guard lock(g_mu);
        g_running = false;
        return fail_code(kErrorFailedServiceControllerConnect);
    }
    {
        std::lock_guard lock(g_mu);
        d = std::make_shared<Dispatcher>(fd, ++g_generation);
        g_active = d;
    }

    std::thread reader([d] { d->read_loop(); });
    std::thread main_thread([d, service_main = std::move(service_main),
                             args = std::vector<std::string>{std::string(name)}]() mutable {
        service_main(std::move(args));
        std::lock_guard lock(d->mu);
        d->main_returned = true;
        d->cv.notify_all();
    });

    // Controls are handled here, on the dispatcher's thread, until the service main has returned
    // and the service has reported stopped (or the manager has gone away).
    std::unique_lock lock(d->mu);
    for (;;) {
        d->cv.wait(lock, [&] {
            return !d->controls.empty() || (d->main_returned && (d->stopped_reported || d->channel_dead));
        });
        // Queued controls are answered before the loop ends, even if the end condition already
        // holds.
        if (d->controls.empty()) break;
        Control c = d->controls.front();
        d->controls.pop_front();
        // Works on a copy with the lock released, because the handler may call set_service_status,
        // which locks mu itself.
        ControlHandler handler = d->handler;
        lock.unlock();
        std::uint32_t result = handler ? handler(c.code, 0, nullptr) : kErrorServiceCannotAcceptCtrl;
        d->send(fmt::format("RESULT {} {}", c.seq, result));
        lock.lock();
    }
    lock.unlock();

    // The shutdown comes before joining the reader, which waits in recv_message with no time limit
    // and might never return.
    main_thread.join();
    ::shutdown(d->fd, SHUT_RDWR);
    reader.join();
    {
        std::lock_guard glock(g_mu);
        g_active.reset();
        g_running = false;
    }
    return {};
}

tessel::Result<ServiceStatusHandle> ServiceHost::register_service_ctrl_handler(std::string_view,
                                                                               ControlHandler handler) {
    auto d = active();
    if (!d) return fail_code(kErrorFailedServiceControllerConnect);
    std::lock_guard lock(d->mu);
    d->handler = std::move(handler);
    return ServiceStatusHandle{d->generation};
}

tessel::Status ServiceHost::set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) {
    auto d = active();
    if (!d || handle.value != d->generation) return fail_code(kErrorInvalidHandle);
    if (status.current_state < kServiceStopped || status.current_state > kServicePaused)
        return fail_code(kErrorInvalidData);

    std::lock_guard report(d->status_mu);
    {
        std::lock_guard lock(d->mu);
        if (d->channel_dead) return fail_code(kErrorFailedServiceControllerConnect);
        // Cleared before sending, since the reader may store the ACK before this thread starts to
        // wait.
        d->ack_ready = false;
    }
    if (!d->send(fmt::format("STATUS {}", svcchan::encode_status(status))))
        return fail_code(kErrorFailedServiceControllerConnect);
    std::unique_lock lock(d->mu);
    if (!d->cv.wait_for(lock, kAckTimeout, [&] { return d->ack_ready || d->channel_dead; }))
        return fail_code(kErrorServiceRequestTimeout);
    // An ACK that came in just before the channel died still counts.
    if (!d->ack_ready) return fail_code(kErrorFailedServiceControllerConnect);
    if (d->ack_code != 0) return fail_code(d->ack_code);
    // Only a stop that was acknowledged counts towards ending the dispatcher; a refused one leaves
    // it serving controls.
    if (status.current_state == kServiceStopped) {
        d->stopped_reported = true;
        d->cv.notify_all();
    }
    return {};
}

}  // namespace platform
