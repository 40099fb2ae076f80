#pragma once
// Recent decisions of domain rules, by domain: a least-recently-used map whose whole table is
// allocated up front. Each call takes the cache's own lock for one map operation.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/route_query.hpp"

namespace tessel::engine {

class DecisionCache {
  public:
    static constexpr std::size_t kCapacity = 4096;

    explicit DecisionCache(std::size_t capacity = kCapacity);
    ~DecisionCache();
    DecisionCache(const DecisionCache&) = delete;
    DecisionCache& operator=(const DecisionCache&) = delete;

    // A hit becomes the most recently used entry.
    std::optional<RouteDecision> get(std::string_view domain);
    // Inserts or overwrites as most recently used; when full, the least recently used entry
    // makes room.
    void put(std::string_view domain, RouteDecision decision);
    std::size_t size() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tessel::engine
