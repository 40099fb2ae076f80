#pragma once
// The connection steps every new session of a pool shares: the protected TCP connect within
// 5 s, the socket options, and the TLS handshake within 8 s; and the slot store rule.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "anytls/dialer.hpp"

namespace tessel::anytls {

boost::asio::awaitable<Result<std::shared_ptr<TlsConn>>> connect_landing_tls(
    std::shared_ptr<AnyTLSPool> pool);

// Writes the whole opening buffer (no time limit of its own).
boost::asio::awaitable<Status> write_opening(std::shared_ptr<TlsConn> conn, Bytes buffer);

// The Settings frame every session sends once, right after its preface.
AnyTLSFrame settings_frame();

// Where a new session landed: its chosen slot, the first free slot from 0 (a race was lost),
// nowhere (every slot live), or nowhere because the pool was cancelled.
struct SlotStore {
    enum Kind { Stored, Parked, Full, Cancelled } kind = Stored;
    std::size_t index = 0;
    // A closed or retired session that the store replaced; released by the caller.
    std::shared_ptr<AnyTLSSession> replaced;
};
SlotStore store_session(AnyTLSPool& pool, std::size_t slot, const std::shared_ptr<AnyTLSSession>& session,
                        bool refuse_when_cancelled);

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace tessel::anytls
