#pragma once
// The control addresses of an ovra2 node: the addresses that the domestic resolvers give for
// its server host, after the address the server resolution already chose. Every domestic
// plain-DNS server and every DoH bootstrap endpoint is asked at once; what arrives within 1.3 s
// counts, and the merged result is kept 30 s in the server-name cache.
//
// A coroutine: the per-name lock and the 1.3 s window are waited for without holding a runtime
// thread, so a URL test that builds dozens of nodes at once leaves the runtime free.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/dns.hpp"

namespace tessel::engine {

// "a.b.c.d:port" texts without repeats: the pre-resolved address first when it is usable, then
// at most 10 collected ones. Never fails.
boost::asio::awaitable<std::vector<std::string>> collect_domestic_control_ips(DnsResolver& resolver,
                                                                              std::string host,
                                                                              std::uint16_t port,
                                                                              std::string resolved);

// Appends the address (trimmed), ":" and the port when the address is usable and the text is not
// listed yet.
void push_control_addr(std::vector<std::string>& list, std::string_view address, std::uint16_t port);

}  // namespace tessel::engine
