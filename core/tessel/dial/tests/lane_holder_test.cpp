/*
 * Checks the holder that hands the current UDP lane to readers while installs replace it. An
 * install swaps the lane and raises the generation as one step, and current() returns a copy of
 * both, so a flow can keep a lane that has since been replaced. Replacing a lane that carries a
 * stream pool also closes that pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "ovra2/tcp.hpp"
#include "tessel/dial/udp_lane_slot.hpp"

namespace tessel::udp {
namespace {

UdpLane disabled(std::string reason) {
    return UdpLane{UdpLane::Disabled{"ovra_v2", std::move(reason)}};
}

TEST(UdpLaneHolder, StartsWithoutALaneAndEveryInstallIsANewGeneration) {
    UdpLaneHolder holder;
    const auto first = holder.current();
    EXPECT_EQ(first.generation, 0u);
    EXPECT_EQ(first.lane.code(), 4u);
    holder.install(disabled("a"));
    holder.install(disabled("a"));
    const auto now = holder.current();
    EXPECT_EQ(now.generation, 2u) << "the same lane again still counts";
    EXPECT_EQ(std::get<UdpLane::Disabled>(now.lane.lane).reason, "a");
}

// Install number i carries i as its reason, and generations count installs from 0, so a copy taken
// after install 7 must show generation 7 and the reason "7". Any other pair is a mix of two
// installs.
TEST(UdpLaneHolder, AReaderNeverSeesTheLaneOfOneInstallWithTheGenerationOfAnother) {
    UdpLaneHolder holder;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 1; i <= 2000; ++i)
            holder.install(disabled(std::to_string(i)));
        stop = true;
    });
    std::size_t mixed = 0;
    while (!stop) {
        const auto copy = holder.current();
        // Before the first install there is no Disabled lane to read, and std::get would throw.
        if (copy.generation == 0) continue;
        if (std::get<UdpLane::Disabled>(copy.lane.lane).reason != std::to_string(copy.generation)) ++mixed;
    }
    writer.join();
    EXPECT_EQ(mixed, 0u);
}

TEST(UdpLaneHolder, InstallClosesTheReplacedStreamPoolThatFlowsStillHold) {
    boost::asio::io_context io;
    auto config = std::make_shared<ovra2::Ovra2ClientConfig>();
    config->server = "127.0.0.1:9";
    auto pool = ovra2::new_ovra2_pool(io.get_executor(), config);
    UdpLaneHolder holder;
    holder.install(UdpLane{UdpLane::Ovra2Uot{pool}});
    const auto flow_copy = holder.current();
    EXPECT_FALSE(pool->closed.load());
    holder.install(UdpLane{UdpLane::None{}});
    EXPECT_TRUE(pool->closed.load());
    EXPECT_EQ(std::get<UdpLane::Ovra2Uot>(flow_copy.lane.lane).pool, pool) << "the flow keeps its copy";
    EXPECT_EQ(holder.current().lane.code(), 4u);
    ovra2::close_ovra2_pool(*pool);
}

}  // namespace
}  // namespace tessel::udp
