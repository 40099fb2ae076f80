#include "runtime/timeout.hpp"
#include "tessel/tun/system_tcp.hpp"

namespace tessel::tun {

boost::asio::awaitable<void> sweep_nat_table(std::weak_ptr<engine::tun::NatTable> table,
                                             std::chrono::milliseconds interval) {
    for (;;) {
        co_await runtime::sleep_for(interval);
        // The sweeper never keeps a table alive: once the engine has let go of it, it is done.
        const auto held = table.lock();
        if (!held) co_return;
        engine::tun::NatTableLock lock(held->mutex());
        held->sweep();
    }
}

}  // namespace tessel::tun
