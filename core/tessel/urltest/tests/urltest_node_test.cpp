/*
 * Runs urltest_node against records that must fail before a connection is tried, and counts what
 * was asked for on the way. The resolver and the candidate collector are stubs that count their
 * calls, so the test can tell at which step a record was turned down.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <boost/json.hpp>

#include "runtime/runtime.hpp"
#include "tessel/urltest/urltest_node.hpp"

namespace {

namespace json = boost::json;

boost::asio::awaitable<std::vector<std::string>> no_candidates() {
    co_return std::vector<std::string>{};
}

// The paths that end before any protocol client is built.
class UrlTestNode : public ::testing::Test {
  protected:
    // Blocks until the coroutine ends. Malformed JSON text would throw here, so the records must
    // parse even when their fields are wrong.
    tessel::UrlTestOutcome test(const char* record) {
        return rt.block_on(tessel::urltest_node(json::parse(record), services, recent));
    }

    std::atomic<int> lookups{0}, collects{0};
    tessel::ServerResolver resolver{[this](std::string) -> std::optional<std::string> {
                                        ++lookups;
                                        return std::string("203.0.113.4");
                                    },
                                    {}};
    tessel::engine::tun::DynamicBypassTable bypass;
    tessel::ovra2::EntryRaceState entry_race;
    tessel::ovra2::ProbeOpenLimiter probe_opens{tessel::ovra2::kProbeOpenPermits, tessel::ovra2::kProbeOpenStall};
    // Built from the members above, so it has to be declared after them. The collector counts at
    // the call itself, even if the returned coroutine is never awaited.
    tessel::DialServices services{resolver,
                                  bypass,
                                  [this](std::string, std::uint16_t, std::string) {
                                      ++collects;
                                      return no_candidates();
                                  },
                                  {},
                                  {},
                                  entry_race,
                                  probe_opens};
    tessel::RecentUrlTests recent;
    // Declared last and so destroyed first, before the services its coroutines use.
    tessel::runtime::Runtime rt{2};
};

TEST_F(UrlTestNode, EarlyFailuresKeepTheTag) {
    // Zero lookups means the record failed on its tag or server: the numeric tag hides name and
    // leaves the tag empty. One lookup means it got as far as its type or key: ANYTLS does not
    // match in upper case, a missing type becomes ovra, and an empty morph_static_pub hides
    // static_pub.
    const struct {
        const char* record;
        const char* tag;
        int lookups;
    } cases[] = {
        {R"({"name": "by-name", "server": "a.example", "type": "ANYTLS"})", "by-name", 1},
        {R"({"tag": 5, "name": "n", "server": "b.example", "type": "ovra_v2"})", "", 0},
        {R"({"tag": "no-server", "type": "ovra_v2"})", "no-server", 0},
        {R"({"tag": "default-type", "server": "c.example"})", "default-type", 1},
        {R"({"tag": "no-psk", "server": "d.example", "type": "ovra_v2"})", "no-psk", 1},
        {R"({"tag": "short-psk", "server": "e.example", "type": "ovra_v2", "edge_psk": "abcd"})", "short-psk",
         1},
        {R"({"tag": "m", "server": "f.example", "type": "morph", "morph_static_pub": "", "static_pub": "x"})",
         "m", 1},
    };
    for (const auto& c : cases) {
        // Reset for each record, whereas collects keeps adding up and is checked once for all of
        // them.
        lookups = 0;
        const auto outcome = test(c.record);
        EXPECT_EQ(outcome.tag, c.tag) << c.record;
        EXPECT_EQ(outcome.ms, -1) << c.record;
        EXPECT_EQ(lookups, c.lookups) << c.record;
    }
    EXPECT_EQ(collects, 0) << "no entry candidates are collected for a node with a bad edge key";
    EXPECT_EQ(recent.size(), 0u) << "failures are not recorded";
}

}  // namespace
