#pragma once

#include <boost/asio/awaitable.hpp>

#include "ovra2/tcp.hpp"

// A pool opener whose every open is refused.
inline boost::asio::awaitable<tessel::Result<tessel::ovra2::ReadyStream>> refuse_open(
    tessel::ovra2::SharedOvra2Config) {
    co_return tessel::fail(tessel::ErrorKind::ConnectionRefused, "fake open failed");
}
