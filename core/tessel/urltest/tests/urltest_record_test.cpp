/*
 * Pins how a loose JSON record is read: the first alias present decides, and a value of the wrong
 * type counts as absent instead of being converted.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tessel/urltest/urltest_record.hpp"

namespace {

namespace json = boost::json;
using tessel::UrlTestRecord;

TEST(UrlTestRecord, FirstPresentAliasDecides) {
    const json::value node = json::parse(
        R"({"tag": 5, "name": "n", "server_port": "8443", "port": 9443, "sni": "",
            "node_id": 65537, "auth_id": -1, "pool_size": 18446744073709551615, "skip": 1,
            "ovra_v2_carrier_insecure_skip_verify": true})");
    // The record keeps a reference to node, so node has to outlive it.
    const UrlTestRecord r(node);
    EXPECT_EQ(r.text({"tag", "name"}), std::nullopt) << "a number hides name";
    EXPECT_EQ(r.text_or({"tag", "name"}, ""), "");
    EXPECT_EQ(r.text({"name"}), "n");
    EXPECT_EQ(r.integer({"server_port", "port"}), std::nullopt) << "a quoted port hides port";
    EXPECT_EQ(r.integer({"port"}), 9443u);
    EXPECT_EQ(r.text({"sni"}), "") << "the empty text is a value";
    // 65537 is 65536 + 1, so the low 16 bits leave 1.
    EXPECT_EQ(static_cast<std::uint16_t>(*r.integer({"node_id"})), 1);
    // A negative number reads as absent; it does not wrap to a huge one.
    EXPECT_EQ(r.integer({"auth_id"}), std::nullopt);
    EXPECT_EQ(r.integer({"pool_size"}), 18446744073709551615ULL);
    EXPECT_EQ(r.boolean({"skip"}), std::nullopt);
    EXPECT_EQ(r.boolean({"ovra_v2_carrier_insecure_skip_verify"}), true);
    EXPECT_EQ(UrlTestRecord(json::value("x")).text({"tag"}), std::nullopt);
}

}  // namespace
