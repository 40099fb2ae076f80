#pragma once
// An interface index that the TUN engine publishes and the sockets that must leave through the
// physical interface read.

#include <atomic>
#include <cstdint>

namespace tessel::ovra {

class InterfaceIndex {
  public:
    constexpr InterfaceIndex() = default;
    InterfaceIndex(const InterfaceIndex&) = delete;
    InterfaceIndex& operator=(const InterfaceIndex&) = delete;

    // 0 while no physical interface is known. Readers take one snapshot per connect, so a
    // change applies from the next connect on.
    std::uint32_t load() const { return value_.load(std::memory_order_relaxed); }
    void store(std::uint32_t index) { value_.store(index, std::memory_order_relaxed); }

  private:
    std::atomic<std::uint32_t> value_{0};
};

}  // namespace tessel::ovra
