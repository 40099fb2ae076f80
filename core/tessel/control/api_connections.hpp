#pragma once
// The connections a control API holds at once, at most a fixed number. A connection counts as
// trusted once one of its request heads has passed the guard; when the table is full a new
// connection takes the place of the oldest untrusted one, so a flood of connections that never
// authenticate cannot keep the owner out, and is refused only when every place is trusted.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace tessel {

class ApiConnections {
  public:
    explicit ApiConnections(std::size_t capacity) : capacity_(capacity) {}

    // Registers a new connection with the way to end it from elsewhere. False: the table is
    // full of trusted connections and this one must be closed at once.
    bool admit(std::uint64_t id, std::function<void()> shed);
    void trust(std::uint64_t id);
    void leave(std::uint64_t id);

    std::size_t size() const;

  private:
    struct Entry {
        std::uint64_t id;
        bool trusted;
        std::function<void()> shed;
    };
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::list<Entry> entries_;  // oldest first
    std::size_t peak_ = 0;      // since the table was last empty
};

}  // namespace tessel
