#pragma once
// The node: accepts TLS connections, checks each client's preface against the password, and
// serves its streams on onward TCP connections (or UDP, for datagram streams).

#include <string>

#include <boost/asio/io_context.hpp>

#include "anytls_node/options.hpp"

namespace anytls_node {

// Binds and starts accepting on `io`; gives the bound address ("ip:port"). Throws on failure.
std::string start_node(boost::asio::io_context& io, const Options& options);

}  // namespace anytls_node
