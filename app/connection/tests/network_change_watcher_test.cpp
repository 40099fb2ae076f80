#include "connection/network_change_watcher.hpp"

#include <gtest/gtest.h>

#include <map>

namespace brenlow::connection {
namespace {

using foundation::ManualClock;
using K = ConnectivityKind;

struct FakeSource final : ConnectivitySource {
    std::map<int, Listener> listeners;
    int next = 0;
    int subscribe(Listener l) override {
        listeners[++next] = std::move(l);
        return next;
    }
    void unsubscribe(int id) override { listeners.erase(id); }
    void change(QList<K> kinds) {
        auto copy = listeners;
        for (auto& [id, l] : copy)
            l(kinds);
    }
};

TEST(NetworkChangeWatcher, FiresOnceForARealChangeAfterItsQuietPeriods) {
    ManualClock clock;
    FakeSource source;
    NetworkChangeWatcher watcher(clock, source);
    int fired = 0;
    watcher.start([&] { ++fired; });

    source.change({K::wifi});
    clock.advance(3000);
    source.change({K::ethernet, K::vpn});  // restarts the debounce
    clock.advance(4999);
    EXPECT_EQ(fired, 0);
    clock.advance(1);
    EXPECT_EQ(fired, 1);

    // Within 30 s of a firing, and changes that are only a VPN, nothing, or the same set: ignored.
    source.change({K::mobile});
    clock.advance(10000);
    source.change({K::vpn, K::none});
    source.change({K::other});
    clock.advance(30000);
    source.change({K::mobile, K::vpn});
    clock.advance(10000);
    EXPECT_EQ(fired, 1);
    source.change({K::wifi});
    clock.advance(5000);
    EXPECT_EQ(fired, 2);

    // The app's own tunnel marks a firing; stop forgets the last kinds and the subscription.
    watcher.markFired();
    source.change({K::ethernet});
    clock.advance(10000);
    EXPECT_EQ(fired, 2);
    watcher.stop();
    EXPECT_TRUE(source.listeners.empty());
    source.change({K::mobile});
    clock.advance(60000);
    EXPECT_EQ(fired, 2);
}

}  // namespace
}  // namespace brenlow::connection
