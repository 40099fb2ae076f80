#pragma once
// The Morph dialer of one node: each dial takes a warm TLS connection from the pool or opens a
// cold one, and runs the handshake that carries the target and the first bytes in the
// WebSocket upgrade. Shared by its owner, every dial in flight and its background tasks;
// cancelled once when the owner lets it go, after which it refuses dials and keeps nothing.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "crypto/x25519.hpp"
#include "morph/conn.hpp"
#include "morph/warm_pool.hpp"
#include "net/target.hpp"
#include "runtime/io_error.hpp"
#include "runtime/semaphore.hpp"

namespace tessel::morph {

inline constexpr std::size_t kUpgradePermits = 6;
inline constexpr std::chrono::seconds kWarmConnectLimit{5};

struct MorphDialerSettings {
    std::string server;
    std::string morph_sni_root;  // may be empty
    std::string sni;
    std::string api_path = std::string(kDefaultApiPath);
    std::optional<std::string> connect_host;  // the resolved server address
    crypto::X25519Key static_pub{};
    std::uint32_t auth_id = 0;
    std::uint16_t server_port = 0;
};

class MorphDialer {
  public:
    MorphDialer(MorphDialerSettings s, boost::asio::any_io_executor ex);
    MorphDialer(const MorphDialer&) = delete;
    MorphDialer& operator=(const MorphDialer&) = delete;

    // `connect_host` (else `server`), ":", `server_port`.
    std::string connect_target() const;
    // The pool's count, read under its lock.
    std::size_t pooled_count();

    const MorphDialerSettings settings;
    std::atomic<bool> cancelled{false};
    const std::shared_ptr<boost::asio::ssl::context> tls_config;
    runtime::AsyncSemaphore upgrade_permits{kUpgradePermits};
    // Held for in-memory work and closing dropped entries only, never across a wait.
    std::mutex pool_mutex;
    WarmPool pool;
    std::atomic<bool> refilling{false};
    // Off: no connection is opened ahead of a dial, so every dial takes the cold path. Set before
    // the pool is started; a setting for measuring what the pool saves.
    std::atomic<bool> warm_pool_enabled{true};
    // Where the background tasks run.
    const boost::asio::any_io_executor executor;
};

// Builds the TLS configuration (read once: BRENLOW_EXTRA_CA), an empty pool and the permits.
// No I/O. Call ensure_crypto_provider first.
std::shared_ptr<MorphDialer> build_morph_dialer(MorphDialerSettings settings,
                                                boost::asio::any_io_executor ex);

// The parameter order the dialer builders use. `mode` is 2 for a traffic dialer and 1 for a URL
// test's; both dial alike. Certificate checks cannot be skipped: asking for it is an error, as
// is an unknown mode.
Result<std::shared_ptr<MorphDialer>> build_morph_dialer(boost::asio::any_io_executor ex, std::string server,
                                                        std::string morph_sni_root, std::string sni,
                                                        std::string api_path, std::string resolved_address,
                                                        const crypto::X25519Key& static_pub,
                                                        std::uint64_t mode, std::uint32_t auth_id,
                                                        std::uint16_t server_port, bool skip_cert_verify);

// Starts the detached task that fills the pool with 2 connections and then prunes it every
// second until the dialer is cancelled. Nothing when the dialer's warm pool is off.
void start_warm_pool(std::shared_ptr<MorphDialer> dialer);

// Unless cancelled or full, starts one detached warm connect whose connection joins the pool.
void warm_pool_refill_one(std::shared_ptr<MorphDialer> dialer);

struct MorphDial {
    MorphStream stream;
    std::size_t consumed = 0;  // leading bytes of `initial` that the first flight carried
};

// A dial plus the refill after it. `consumed` is the whole initial length up to 1500, else 0;
// the caller writes the rest itself. `initial` must stay valid until the dial completes.
boost::asio::awaitable<Result<MorphDial>> morph_dial_entry(std::shared_ptr<MorphDialer> dialer,
                                                           net::Target target, ByteView initial);

// The dial proper: one pooled connection tried, else (or after it failed) a cold connection.
// No time limit of its own.
boost::asio::awaitable<Result<MorphStream>> dial_conn(std::shared_ptr<MorphDialer> dialer, net::Target target,
                                                      ByteView initial);

// TCP, TCP_NODELAY, TLS, all within 5 s ("warm pool handshake timeout", timed out). Writes no
// log lines.
boost::asio::awaitable<Result<WarmEntry>> warm_connect(std::shared_ptr<MorphDialer> dialer);

// Closes the entry when the dialer is cancelled or the pool full, else pools it.
void warm_pool_push(MorphDialer& dialer, WarmEntry entry);

// Marks the dialer cancelled and closes every pooled connection. Never waits on the network.
void morph_cancel(MorphDialer& dialer);

}  // namespace tessel::morph
