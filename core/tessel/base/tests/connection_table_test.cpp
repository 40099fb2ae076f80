#include "tessel/base/connection_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace tessel {
namespace {

using namespace std::chrono_literals;

struct Table {
    ConnectionTable table{8};
    std::set<int> shed;
    void admit(int id) {
        ASSERT_TRUE(table.admit(static_cast<std::uint64_t>(id), [this, id] { shed.insert(id); }));
    }
};

// Under pressure the idle ones go first; when none is idle long enough, only one that is past
// the floor gives way, so a burst of clients still sending their requests is not cut off.
TEST(ConnectionTable, MakeRoomEndsTheIdleThenOnlyAnOldEnoughOne) {
    Table t;
    t.admit(1);
    t.admit(2);
    t.table.trust(2);
    std::this_thread::sleep_for(30ms);
    t.admit(3);
    t.admit(4);

    // Nothing idle for an hour and nothing past an hour's floor: no one is cut off.
    EXPECT_EQ(t.table.make_room(1h, 1h), 0u);
    EXPECT_TRUE(t.shed.empty());
    // Without a floor the oldest untrusted one gives way (never a trusted one).
    EXPECT_EQ(t.table.make_room(1h), 1u);
    EXPECT_EQ(t.shed, (std::set<int>{1}));
    std::this_thread::sleep_for(30ms);
    // Nothing idle for an hour: the oldest untrusted one past the floor gives way, one at a time.
    EXPECT_EQ(t.table.make_room(1h, 20ms), 1u);
    EXPECT_EQ(t.shed, (std::set<int>{1, 3}));
    // Everything untrusted older than the grace goes at once.
    EXPECT_EQ(t.table.make_room(20ms, 1h), 1u);
    EXPECT_EQ(t.shed, (std::set<int>{1, 3, 4}));
    EXPECT_EQ(t.table.size(), 1u);
}

}  // namespace
}  // namespace tessel
