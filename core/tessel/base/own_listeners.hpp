#pragma once
// The loopback ports this process listens on: the local proxies and the control API. A proxy
// target naming one of them would have the proxy dial itself, and each hop dial again, until
// every connection permit is gone; the proxies refuse such a target at once instead.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <boost/asio/ip/tcp.hpp>

#include "net/target.hpp"

namespace tessel {

class OwnListeners {
  public:
    // A listener's port for as long as it is held.
    class Registration {
      public:
        Registration() = default;
        Registration(Registration&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
        Registration& operator=(Registration&& o) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { release(); }

      private:
        friend class OwnListeners;
        explicit Registration(std::atomic<std::uint16_t>* slot) : slot_(slot) {}
        void release();
        std::atomic<std::uint16_t>* slot_ = nullptr;
    };

    // Port 0 registers nothing. A process holds a handful of listeners; should every slot be
    // taken, the port goes unregistered.
    Registration add(std::uint16_t port);
    bool contains(std::uint16_t port) const;

  private:
    static constexpr std::size_t kSlots = 16;
    std::array<std::atomic<std::uint16_t>, kSlots> ports_{};
};

OwnListeners& own_listeners();

// Whether a target reaches one of the listeners: its port is one of theirs and its host is a
// loopback or unspecified IPv4 address, or localhost.
bool is_own_target(const OwnListeners& own, const net::Target& target);

// Whether connecting to `at` would reach one of the listeners.
bool is_own_endpoint(const OwnListeners& own, const boost::asio::ip::tcp::endpoint& at);

}  // namespace tessel
