/*
 * Keeps a bounded map from domain to routing decision and evicts the entry that has gone unused
 * for longest. The nodes sit in a vector sized once and form a doubly linked list by slot number,
 * head being the most recent; a hash index maps each domain to its slot. Lookups take the
 * exclusive lock too, because a hit rewrites the links.
 */
#include "engine/decision_cache.hpp"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/keyed_hash.hpp"

namespace tessel::engine {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

struct Node {
    std::string key;
    RouteDecision decision;
    std::uint32_t prev = kNone;  // towards the most recently used
    std::uint32_t next = kNone;  // towards the least recently used
};

}  // namespace

struct DecisionCache::State {
    explicit State(std::size_t capacity) : nodes(capacity) { index.reserve(capacity); }

    // Closes the gap around node i, moving head or tail when i is at an end. With the order 3, 1,
    // 2, unlinking 1 sets the next of 3 to 2 and the prev of 2 to 3.
    void unlink(std::uint32_t i) {
        Node& n = nodes[i];
        (n.prev == kNone ? head : nodes[n.prev].next) = n.next;
        (n.next == kNone ? tail : nodes[n.next].prev) = n.prev;
        n.prev = n.next = kNone;
    }

    // Node i must be outside the list, or its old neighbours would go on pointing at it.
    void push_front(std::uint32_t i) {
        Node& n = nodes[i];
        n.prev = kNone;
        n.next = head;
        if (head != kNone) nodes[head].prev = i;
        head = i;
        if (tail == kNone) tail = i;
    }

    void touch(std::uint32_t i) {
        if (head == i) return;
        unlink(i);
        push_front(i);
    }

    std::mutex mu;
    // Fixed for the cache's life: the index's keys point into these strings.
    std::vector<Node> nodes;
    std::uint32_t used = 0;
    std::uint32_t head = kNone;
    std::uint32_t tail = kNone;
    // Keys come from the network, so the map's hash is keyed.
    std::unordered_map<std::string_view, std::uint32_t, KeyedTextHash> index;
};

// At least one slot, so that a full cache has a tail to evict.
DecisionCache::DecisionCache(std::size_t capacity)
    : state_(std::make_unique<State>(capacity < 1 ? 1 : capacity)) {}
DecisionCache::~DecisionCache() = default;

std::optional<RouteDecision> DecisionCache::get(std::string_view domain) {
    std::lock_guard lock(state_->mu);
    auto it = state_->index.find(domain);
    if (it == state_->index.end()) return std::nullopt;
    state_->touch(it->second);
    return state_->nodes[it->second].decision;
}

void DecisionCache::put(std::string_view domain, RouteDecision decision) {
    State& s = *state_;
    std::lock_guard lock(s.mu);
    if (auto it = s.index.find(domain); it != s.index.end()) {
        s.nodes[it->second].decision = decision;
        s.touch(it->second);
        return;
    }
    std::uint32_t slot;
    if (s.used < s.nodes.size()) {
        slot = s.used++;
    } else {
        slot = s.tail;
        // The index key is a view of this node's string, so it has to be erased before the assign
        // below overwrites the text that the map hashes and compares.
        s.index.erase(std::string_view(s.nodes[slot].key));
        s.unlink(slot);
    }
    Node& n = s.nodes[slot];
    n.key.assign(domain);
    n.decision = decision;
    s.push_front(slot);
    s.index.emplace(std::string_view(n.key), slot);
}

std::size_t DecisionCache::size() const {
    std::lock_guard lock(state_->mu);
    return state_->index.size();
}

}  // namespace tessel::engine
