/*
 * Builds a key that identifies a node from its JSON record and keeps the latest URL-test result
 * under that key for a short time. Storing a result also purges old ones, and lookups check the
 * age themselves, so no timer is needed. One mutex guards the map in every public method.
 */
#include "tessel/urltest/node_fingerprint.hpp"

#include <array>

#include "config/config.hpp"
#include "tessel/urltest/urltest_record.hpp"

namespace tessel {

std::string node_key_json(const boost::json::value& node, std::string_view kind, std::string_view server,
                          std::uint16_t port) {
    const UrlTestRecord r(node);
    // A record carries one edge key under any of three names; the Config the app writes keeps
    // it in `ovra_v2_edge_psk` for ovra_v2 nodes and in `psk` for the older kind, and has
    // neither for the other kinds. Mirroring that makes both keys of one node equal.
    const auto edge = r.text_or({"psk", "ovra_v2_edge_psk", "edge_psk"}, "");
    std::string_view psk, edge_psk;
    if (kind == "ovra_v2")
        edge_psk = edge;
    else if (config::normalize_node_kind(kind) == "ovra")
        psk = edge;
    const auto password = r.text_or({"password"}, "");
    const auto static_pub = r.text_or({"morph_static_pub", "static_pub"}, "");
    const std::array<std::string_view, 4> secrets{password, psk, edge_psk, static_pub};
    // Missing fields become 0 or empty text and do not fail. The kind enters the key as passed in,
    // not in its normalized form.
    return join_node_key(kind, r.integer({"node_id"}).value_or(0), server, port, r.text_or({"sni"}, ""),
                    r.text_or({"morph_sni_root"}, ""), r.text_or({"morph_api_path", "api_path"}, ""),
                    node_fingerprint(secrets));
}

RecentUrlTests::RecentUrlTests(std::function<Clock::time_point()> clock) : clock_(std::move(clock)) {}

RecentUrlTests::Clock::time_point RecentUrlTests::now() const {
    // Called with mu_ held, so an injected clock must not call back into the store: the mutex is
    // not recursive.
    return clock_ ? clock_() : Clock::now();
}

void RecentUrlTests::note(std::string key, std::int64_t latency_ms, std::uint64_t extra) {
    std::lock_guard lock(mu_);
    const auto t = now();
    std::erase_if(entries_, [&](const auto& kv) { return t - kv.second.stored_at > kMaxAge; });
    // A repeated key replaces the old result and restarts its age.
    entries_.insert_or_assign(std::move(key), Entry{latency_ms, extra, t});
}

std::optional<RecentUrlTests::Entry> RecentUrlTests::fresh(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    // Age is checked here because purging happens only in note(). An entry 29 s old is returned
    // and one of exactly 30 s is not, though note() would still keep it.
    if (it == entries_.end() || now() - it->second.stored_at >= kMaxAge) return std::nullopt;
    return it->second;
}

std::size_t RecentUrlTests::size() const {
    std::lock_guard lock(mu_);
    // May include expired entries that no later note() has purged yet.
    return entries_.size();
}

RecentUrlTests& recent_urltests() {
    // Allocated once and never deleted, so the store stays usable while other static objects are
    // destroyed at exit.
    static auto* store = new RecentUrlTests();
    return *store;
}

void note_recent_urltest(std::string key, std::int64_t latency_ms, std::uint64_t extra) {
    recent_urltests().note(std::move(key), latency_ms, extra);
}

void node_fingerprint_json(const boost::json::value& node, std::string_view kind, std::string_view server,
                           std::uint16_t port, std::int64_t latency_ms, std::uint64_t extra,
                           RecentUrlTests& store) {
    store.note(node_key_json(node, kind, server, port), latency_ms, extra);
}

}  // namespace tessel
