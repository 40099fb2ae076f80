#pragma once
// The connections a listener holds that a stranger could fill: at most a fixed number, each
// untrusted until it has shown it is wanted (a control API request head that passed the guard, a
// proxy client's request). When the table is full a new connection takes the place of the oldest
// untrusted one, so a flood of connections that never get that far cannot keep the owner out;
// it is refused only when every place is trusted. Both control APIs and the local proxies keep
// their connections this way.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace tessel {

class ConnectionTable {
  public:
    using Clock = std::chrono::steady_clock;

    explicit ConnectionTable(std::size_t capacity) : capacity_(capacity) {}

    // Registers a new connection with the way to end it from elsewhere. False: the table is
    // full of trusted connections and this one must be closed at once.
    bool admit(std::uint64_t id, std::function<void()> shed);
    void trust(std::uint64_t id);
    void leave(std::uint64_t id);

    // For a listener out of places with a client waiting: ends every untrusted connection
    // admitted more than `grace` ago, or, when there is none, the oldest untrusted one admitted
    // more than `floor` ago (a client still sending its request is not cut off under load). The
    // number ended; 0 when none qualifies.
    std::size_t make_room(Clock::duration grace, Clock::duration floor = Clock::duration::zero());

    std::size_t size() const;

  private:
    struct Entry {
        std::uint64_t id;
        bool trusted;
        std::function<void()> shed;
        Clock::time_point admitted;
    };
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::list<Entry> entries_;  // oldest first
    std::size_t peak_ = 0;      // since the table was last empty
};

}  // namespace tessel
