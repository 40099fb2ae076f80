#include <gtest/gtest.h>

#include "../../../anytls/tests/world.hpp"
#include "support/byte_stream.hpp"
#include "tessel/udp/flow.hpp"
#include "tessel/udp/uot_lanes.hpp"

namespace tessel::udp {
namespace {

using anytls::testing::Node;
using anytls::testing::World;
using namespace std::chrono_literals;

// A flow of datagrams to a UDP echo service, carried by a real node in its own session.
TEST(AnyTlsUotNode, DatagramsGoBothWaysThroughTheNode) {
    World* world = World::get();
    if (!world) GTEST_SKIP() << "network namespaces are not available";
    Node node(*world, {});
    auto pool = anytls::testing::make_pool(node.config());

    const auto echo = world->udp->local_endpoint();
    const FlowKey key{boost::asio::ip::make_address_v4("10.0.0.2"), 40000, echo.address().to_v4(),
                      echo.port()};
    const net::Target target = net::Target::of(echo.address(), echo.port());
    auto [flow_tx, flow_rx] = FlowChannel::make(kFlowChannelCapacity);
    auto [writer_tx, writer_rx] = engine::tun::make_writer_channel();
    // More than two, so that batched ones go out on the tick; one larger than a frame's share.
    const std::vector<Payload> sent{{1}, {2, 2}, {}, Payload(1400, 4), Payload(60000, 5)};
    for (const auto& p : sent)
        flow_tx.try_send(p);
    auto task = runtime::spawn_task(
        boost::asio::make_strand(world->rt->io()),
        anytls_uot_flow(pool, UotFlowInputs{std::move(flow_rx), std::move(writer_tx), target, key, {}}));

    std::vector<engine::tun::Packet> got;
    EXPECT_TRUE(testing_support::eventually(
        [&] {
            while (auto p = writer_rx.try_recv())
                got.push_back(std::move(*p));
            return got.size() >= sent.size();
        },
        10s));
    ASSERT_EQ(got.size(), sent.size());
    // UDP keeps the order on loopback; each reply comes from the echo service to the application.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(got[i].size(), 28 + sent[i].size()) << i;
        EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].end(), got[i].begin() + 28)) << i;
        EXPECT_EQ(got[i][23], 40000 & 0xff) << i;
    }
    flow_tx.reset();
    auto end = world->run(task.join());
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end) << (*end)->display();
    anytls::anytls_cancel(*pool);
}

}  // namespace
}  // namespace tessel::udp
