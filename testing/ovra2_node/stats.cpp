/*
 * Keeps one block of counters per listen address and renders them all as a single JSON object. The
 * add methods hand out references, and traffic code then bumps the atomics in them without taking
 * the registry lock; only text tallies lock, each in its own block. The JSON writer takes the
 * registry lock first and a block's tally lock inside it, while the tally call takes the tally
 * lock alone, so the two cannot deadlock.
 */
#include "ovra2_node/stats.hpp"

#include <boost/json.hpp>

namespace ovra2_node {

namespace json = boost::json;

void StreamCounters::tally(std::string_view map, std::string_view key) {
    std::lock_guard lock(mutex);
    // Both levels are created on first use, with the count starting at zero.
    ++tallies[std::string(map)][std::string(key)];
}

StreamCounters& NodeStats::add_stream(const std::string& address, std::string carrier) {
    std::lock_guard lock(mutex_);
    // The block holds atomics and a mutex, so it can be neither copied nor moved and the pair has
    // to be built in place. Appending to a deque leaves references to earlier elements valid,
    // which a vector would not.
    auto& entry = streams_.emplace_back(std::piecewise_construct, std::forward_as_tuple(address),
                                        std::forward_as_tuple());
    entry.second.carrier = std::move(carrier);
    return entry.second;
}

DatagramCounters& NodeStats::add_datagram(const std::string& address) {
    std::lock_guard lock(mutex_);
    return datagrams_
        .emplace_back(std::piecewise_construct, std::forward_as_tuple("udp:" + address),
                      std::forward_as_tuple())
        .second;
}

std::string NodeStats::to_json() const {
    // Each load is whole, but the fields are read one after another, so a snapshot taken under
    // traffic may mix moments.
    auto get = [](const Counter& c) { return c.load(std::memory_order_relaxed); };
    json::object root;
    std::lock_guard lock(mutex_);
    for (auto& [addr, c] : streams_) {
        json::object o;
        o["carrier"] = c.carrier;
        o["accepted"] = get(c.accepted);
        o["authed"] = get(c.authed);
        o["auth_failed"] = get(c.auth_failed);
        o["ws_rejected"] = get(c.ws_rejected);
        o["targets"] = get(c.targets);
        o["target_errors"] = get(c.target_errors);
        o["uot"] = get(c.uot);
        o["padding_records"] = get(c.padding_records);
        o["open"] = get(c.open);
        o["ready"] = get(c.ready);
        o["bytes_up"] = get(c.bytes_up);
        o["bytes_down"] = get(c.bytes_down);
        o["uot_packets_up"] = get(c.uot_packets_up);
        o["uot_bytes_up"] = get(c.uot_bytes_up);
        o["uot_packets_down"] = get(c.uot_packets_down);
        o["uot_bytes_down"] = get(c.uot_bytes_down);
        o["uot_dropped"] = get(c.uot_dropped);
        std::lock_guard tally_lock(c.mutex);
        // All four names are written even when nothing was tallied, giving an empty object, so a
        // reader can rely on the keys.
        for (const char* name : {"target_hosts", "sni", "alpn", "user_agents"}) {
            json::object m;
            if (auto it = c.tallies.find(name); it != c.tallies.end())
                for (auto& [k, n] : it->second)
                    m[k] = n;
            o[name] = std::move(m);
        }
        root[addr] = std::move(o);
    }
    // These addresses carry the "udp:" prefix, so a stream listener on the same host and port
    // keeps its own entry.
    for (auto& [addr, c] : datagrams_) {
        json::object o;
        o["datagrams"] = get(c.datagrams);
        o["authed"] = get(c.authed);
        o["bad"] = get(c.bad);
        o["sessions"] = get(c.sessions);
        o["replies"] = get(c.replies);
        o["bytes_up"] = get(c.bytes_up);
        o["bytes_down"] = get(c.bytes_down);
        o["dropped"] = get(c.dropped);
        root[addr] = std::move(o);
    }
    return json::serialize(root);
}

}  // namespace ovra2_node
