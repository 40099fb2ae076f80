// A connection opened ahead of time on one context and taken over by another: it keeps its bytes
// and its peer, and its I/O completes on the new context.

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "ovra/socket_connect.hpp"

namespace tessel::ovra {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(MoveSocket, TheConnectionGoesOnFromTheNewContext) {
    asio::io_context opener, taker;
    tcp::acceptor listener(opener, {asio::ip::make_address_v4("127.0.0.1"), 0});
    tcp::socket client(opener);
    client.connect(listener.local_endpoint());
    tcp::socket server = listener.accept();

    // Bytes the peer sent before the move are still there afterwards.
    asio::write(server, asio::buffer("early", 5));
    const auto peer = client.remote_endpoint();
    move_socket_to(client, taker.get_executor());
    EXPECT_EQ(&asio::query(client.get_executor(), asio::execution::context), &taker);
    EXPECT_EQ(client.remote_endpoint(), peer);

    std::array<char, 5> got{};
    bool read_done = false;
    asio::async_read(client, asio::buffer(got), [&](boost::system::error_code ec, std::size_t n) {
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, 5u);
        read_done = true;
    });
    EXPECT_EQ(opener.poll(), 0u);  // nothing of the connection is left on the old context
    taker.run();
    EXPECT_TRUE(read_done);
    EXPECT_EQ(std::string(got.data(), got.size()), "early");

    asio::write(client, asio::buffer("back", 4));
    std::array<char, 4> back{};
    asio::read(server, asio::buffer(back));
    EXPECT_EQ(std::string(back.data(), back.size()), "back");

    // Already there: nothing changes; a closed socket stays closed.
    move_socket_to(client, taker.get_executor());
    EXPECT_TRUE(client.is_open());
    tcp::socket closed(opener);
    move_socket_to(closed, taker.get_executor());
    EXPECT_FALSE(closed.is_open());
}

}  // namespace
}  // namespace tessel::ovra
