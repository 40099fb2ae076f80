#pragma once
// A loop that takes work without waiting (a queue that is never empty under load) would hold
// its worker thread for as long as the work keeps coming, and every other task of that thread
// (timers, relays, the other flows) would stand still. Such a loop counts what it served and,
// after a bounded batch, gives the others a turn.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace tessel::runtime {

class TurnBudget {
  public:
    explicit TurnBudget(std::size_t batch) : batch_(batch == 0 ? 1 : batch) {}

    // One item served; true when the batch is used up and the loop should yield now.
    bool spend() {
        if (++spent_ < batch_) return false;
        spent_ = 0;
        return true;
    }
    // The loop waited anyway: the others had their turn.
    void waited() { spent_ = 0; }

  private:
    std::size_t batch_;
    std::size_t spent_ = 0;
};

// Lets every handler already queued on the coroutine's executor run first.
boost::asio::awaitable<void> yield_turn();

}  // namespace tessel::runtime
