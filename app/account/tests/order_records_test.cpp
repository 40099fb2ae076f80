/*
 * These tests pin how loosely typed server JSON becomes order, plan, payment method and reply
 * values, and which payment addresses may be opened. Each case parses a literal JSON text, passes
 * it to one reader and compares the result, so no server is involved. The order tests climb from
 * single values, through records and reply shapes, to whole lists that are filtered and sorted.
 * The payment tests go from checkout data to an address, and from there to the launcher that
 * receives it.
 */
#include "account/order_records.hpp"

#include <gtest/gtest.h>

#include <QDateTime>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "account/payment_urls.hpp"
#include "account/plans_page_controller.hpp"

namespace brenlow::account {
namespace {

namespace json = boost::json;

json::value parsed(const char* text) {
    return json::parse(text);
}

TEST(OrderRecords, LenientIntegersAndTimes) {
    // Numbers and numeric text round to the nearest integer with halves going away from zero, so
    // 1990.5 gives 1991 and -1990.5 gives -1991. Anything without a usable value gives 0,
    // including 1e300, which does not fit in 64 bits.
    struct Case {
        const char* json;
        qint64 integer;
    };
    for (const Case& c :
         {Case{"19900", 19900}, Case{"1990.5", 1991}, Case{"-1990.5", -1991}, Case{"\" 1990 \"", 1990},
          Case{"\"19.5\"", 20}, Case{"\"abc\"", 0}, Case{"null", 0}, Case{"true", 0}, Case{"[1]", 0},
          Case{"\"NaN\"", 0}, Case{"\"Infinity\"", 0}, Case{"1e300", 0}}) {
        const json::value v = parsed(c.json);
        EXPECT_EQ(readLenientInt(&v), c.integer) << c.json;
    }
    EXPECT_EQ(readLenientInt(nullptr), 0);

    // Computed at run time because a date text without a zone is read as local time, so its
    // milliseconds differ between machines. The case ending in Z is UTC and can have a fixed
    // value.
    const qint64 local = QDateTime(QDate(2024, 5, 1), QTime(10, 0, 0), Qt::LocalTime).toMSecsSinceEpoch();
    struct Time {
        const char* json;
        qint64 ms;
    };
    // Size decides the unit: 1700000000 is taken as seconds and multiplied by 1000, while
    // 1700000000123 is already milliseconds. The limit value 1000000000000 itself still counts as
    // seconds. A fraction is cut before scaling, so 1700000000.9 gives 1700000000000 and not
    // 1700000000900.
    for (const Time& t : {Time{"1700000000", 1700000000000}, Time{"1700000000123", 1700000000123},
                          Time{"1000000000000", 1000000000000000}, Time{"1700000000.9", 1700000000000},
                          Time{"\"1700000000\"", 1700000000000}, Time{"\" 1700000000123 \"", 1700000000123},
                          Time{"\"2024-05-01 10:00:00\"", local}, Time{"\"2024-05-01T10:00:00\"", local},
                          Time{"\"2024-05-01T10:00:00Z\"", 1714557600000}, Time{"\"yesterday\"", 0},
                          Time{"null", 0}, Time{"false", 0}}) {
        const json::value v = parsed(t.json);
        EXPECT_EQ(readTimeMillis(&v), t.ms) << t.json;
    }
}

TEST(OrderRecords, StripHtml) {
    EXPECT_EQ(stripHtml("<p>Fast&nbsp;&amp;\n  stable</p>"), "Fast & stable");
    // Text produced by decoding &amp; is not decoded a second time, so the result keeps a literal
    // &nbsp; instead of turning into a space.
    EXPECT_EQ(stripHtml("&amp;nbsp;"), "&nbsp;");
    // A tag becomes a space, and &lt; and &gt; stay encoded, so decoding cannot bring new tags
    // into the text.
    EXPECT_EQ(stripHtml("a<br/>b &lt;c&gt;"), "a b &lt;c&gt;");
    // A lone < with no closing > is not a tag and must survive.
    EXPECT_EQ(stripHtml("1 < 2"), "1 < 2");
}

TEST(OrderRecords, PlanPaymentMethodAndOrderReaders) {
    const PlanRecord plan = readPlanRecord(parsed(R"({"id":"7","name":" Pro ","content":"<b>Fast</b>",
        "month_price":0,"quarter_price":"abc","year_price":"19900","onetime_price":null,"speed_limit":100.4,
        "sort":"3"})")
                                               .as_object());
    EXPECT_EQ(plan.id, 7);
    EXPECT_EQ(plan.name, "Pro");
    EXPECT_EQ(plan.content, "Fast");
    // Only prices that read as a positive amount are kept: the 0, the "abc" and the null drop out,
    // leaving the yearly one.
    EXPECT_EQ(plan.prices, (QList<PlanPrice>{{"year_price", 19900}}));
    EXPECT_EQ(plan.speed_limit, 100);
    EXPECT_EQ(plan.sort, 3);
    EXPECT_TRUE(plan.sell);
    // Only a literal false takes a plan off sale. Zero, "0", null and a missing field all leave it
    // on sale.
    for (const char* sell : {R"({"sell":0})", R"({"sell":"0"})", R"({"sell":null})", "{}"})
        EXPECT_TRUE(readPlanRecord(parsed(sell).as_object()).sell) << sell;
    EXPECT_FALSE(readPlanRecord(parsed(R"({"sell":false})").as_object()).sell);

    // A null name falls back to the payment field; with neither present the name is empty, not an
    // error.
    EXPECT_EQ(readPaymentMethodRecord(parsed(R"({"id":2,"name":null,"payment":"支付宝"})").as_object()).name,
              "支付宝");
    EXPECT_EQ(readPaymentMethodRecord(parsed(R"({"id":2})").as_object()).name, "");

    // The plan is a plain string here, so there is no name to read from it and planName stays
    // empty. The numeric trade number becomes text.
    const OrderRecord order = readOrderRecord(parsed(R"({"trade_no":123,"plan":"basic","period":"month_price",
        "total_amount":"1990","status":"0","created_at":"1700000000"})")
                                                  .as_object());
    EXPECT_EQ(order.trade_no, "123");
    EXPECT_EQ(order.planName, "");
    EXPECT_EQ(order.total_amount, 1990);
    EXPECT_EQ(order.createdAtMs, 1700000000000);
    EXPECT_TRUE(order.isPending());
    // Status 0 alone is not enough: without a trade number the order does not count as pending.
    EXPECT_FALSE(readOrderRecord(parsed(R"({"status":0})").as_object()).isPending());
    EXPECT_EQ(readOrderRecord(parsed(R"({"plan":{"name":"Pro"}})").as_object()).planName, "Pro");
}

TEST(OrderRecords, ReplyShaping) {
    // The plain reader accepts only a bare array, whereas the orders reader also unwraps one held
    // under data. A shape that neither knows gives an empty list.
    EXPECT_EQ(plainListReply(parsed(R"([{"id":1}])")).size(), 1u);
    EXPECT_TRUE(plainListReply(parsed(R"({"data":[{"id":1}]})")).empty());
    EXPECT_EQ(ordersListReply(parsed(R"({"data":[{"id":1},{"id":2}]})")).size(), 2u);
    EXPECT_EQ(ordersListReply(parsed(R"([{"id":1}])")).size(), 1u);
    EXPECT_TRUE(ordersListReply(parsed(R"("x")")).empty());

    // Callers can look up trade_no whatever the server sent: a bare value is wrapped as text, null
    // becomes an empty number, and an object passes through with its extra fields.
    EXPECT_EQ(json::serialize(createOrderReply(parsed(R"("T1")"))), R"({"trade_no":"T1"})");
    EXPECT_EQ(json::serialize(createOrderReply(parsed("123"))), R"({"trade_no":"123"})");
    EXPECT_EQ(json::serialize(createOrderReply(parsed("null"))), R"({"trade_no":""})");
    EXPECT_EQ(json::serialize(createOrderReply(parsed(R"({"trade_no":"T2","x":1})"))),
              R"({"trade_no":"T2","x":1})");

    // A bare true is given type -1, which sets it apart from the other bare values, all wrapped
    // with type 0. An object that already has a type is left alone.
    EXPECT_EQ(json::serialize(checkoutReply(parsed("true"))), R"({"type":-1,"data":true})");
    EXPECT_EQ(json::serialize(checkoutReply(parsed(R"("https://pay.example/1")"))),
              R"({"type":0,"data":"https://pay.example/1"})");
    EXPECT_EQ(json::serialize(checkoutReply(parsed("false"))), R"({"type":0,"data":false})");
    EXPECT_EQ(json::serialize(checkoutReply(parsed(R"({"type":1,"data":"u"})"))), R"({"type":1,"data":"u"})");

    struct Check {
        const char* json;
        std::optional<qint64> status;
    };
    // A number is truncated, so 3.9 gives 3, but text must be a whole number, so "3.5" gives
    // nothing. In an object status wins over data, and only a null or missing status falls through
    // to data; true is present but unusable, so data is not tried.
    for (const Check& c :
         {Check{"3", 3}, Check{"3.9", 3}, Check{"\"3\"", 3}, Check{"\" 3 \"", 3}, Check{"\"-1\"", -1},
          Check{R"({"status":null,"data":3})", 3}, Check{R"({"data":"1"})", 1},
          Check{R"({"status":2,"data":3})", 2}, Check{"\"3.5\"", std::nullopt},
          Check{R"({"status":true,"data":3})", std::nullopt}, Check{"null", std::nullopt},
          Check{"[3]", std::nullopt}, Check{"{}", std::nullopt}}) {
        EXPECT_EQ(checkStatusReply(parsed(c.json)), c.status) << c.json;
    }
}

TEST(OrderRecords, LoadedListsFilterSortAndRefuseNonObjects) {
    // Plan 3 is not for sale and plan 4 has no price, so both drop out. The rest are ordered by
    // ascending sort, which puts plan 2 (sort 1) before plan 1 (sort 5).
    const auto plans =
        plansForSale(parsed(R"([{"id":1,"sort":5,"month_price":100},{"id":2,"sort":1,"year_price":900},
        {"id":3,"sort":0,"sell":false,"month_price":100},{"id":4,"sort":0}])")
                         .as_array());
    ASSERT_TRUE(plans.has_value());
    ASSERT_EQ(plans->size(), 2);
    EXPECT_EQ(plans->at(0).id, 2);
    EXPECT_EQ(plans->at(1).id, 1);
    // One element that is not an object refuses the whole list, rather than being skipped.
    EXPECT_FALSE(plansForSale(parsed(R"([{"id":1,"month_price":100},"x"])").as_array()).has_value());

    // An id of 0 is unusable and its method is dropped; the text "5" reads as 5.
    const auto methods = usableMethods(parsed(R"([{"id":0,"name":"a"},{"id":"5","name":"b"}])").as_array());
    ASSERT_TRUE(methods.has_value());
    ASSERT_EQ(methods->size(), 1);
    EXPECT_EQ(methods->at(0).id, 5);

    // Ordering uses the converted times, not the raw numbers: b becomes 1700000000000, c stays at
    // 1600000000000 and a becomes 1000. Sorting the raw values would put c first.
    const auto orders = ordersNewestFirst(parsed(R"([{"trade_no":"a","created_at":1},{"trade_no":"b",
        "created_at":1700000000},{"trade_no":"c","created_at":1600000000000}])")
                                              .as_array());
    ASSERT_TRUE(orders.has_value());
    EXPECT_EQ(orders->at(0).trade_no, "b");
    EXPECT_EQ(orders->at(1).trade_no, "c");
    EXPECT_EQ(orders->at(2).trade_no, "a");
}

TEST(PaymentUrls, AddressesFromCheckoutData) {
    const PaymentUrlPolicy strict;
    const PaymentUrlPolicy loopback{true};
    struct Case {
        const char* json;
        const char* url;  // "" for none
        PaymentUrlPolicy policy;
    };
    for (const Case& c : {
             Case{R"({"pay_url":null,"checkout_url":"https://pay.example/c"})", "https://pay.example/c",
                  strict},
             Case{R"({"url":"","pay_url":"https://pay.example/p"})", "", strict},  // an empty url is not null
             Case{R"({"data":"https://pay.example/d"})", "https://pay.example/d", strict},
             Case{R"({"other":"https://pay.example/d"})", "", strict},
             Case{R"("www.pay.example/x?a=1")", "https://www.pay.example/x?a=1", strict},
             Case{R"x("javascript:alert(1)")x", "", strict},
             Case{R"("FILE:///etc/passwd")", "", strict},
             Case{R"("<form action='https://pay.example'></form>")", "", strict},
             Case{R"("pay.example/no-scheme")", "", strict},
             Case{R"("alipays://platformapi/startapp")", "", strict},
             Case{R"("http://pay.example/plain")", "", strict},
             Case{R"("http://pay.example/plain")", "", loopback},
             Case{R"("http://127.0.0.1:8080/pay")", "", strict},
             Case{R"("http://127.0.0.1:8080/pay")", "http://127.0.0.1:8080/pay", loopback},
             Case{R"("https://pay.example/p#frag")", "https://pay.example/p#frag", strict},
             Case{"true", "", strict},
             Case{"null", "", strict},
         }) {
        const auto url = paymentUrlFrom(parsed(c.json), c.policy);
        // No address and an empty expected text compare equal, so "" in the table means that
        // nothing may be opened.
        EXPECT_EQ(url ? url->toString() : QString(), QString::fromUtf8(c.url)) << c.json;
    }
}

TEST(PaymentUrls, WebCheckoutCarriesEncodedOrderAndToken) {
    // Trailing slashes of the base are dropped. The slash in the order number is encoded so that
    // it stays inside one path segment, and the plus sign is encoded because many query parsers
    // read a bare one as a space.
    const auto url = webCheckoutUrl("https://web.example//", "2024 01/x", "Bearer a+b=", {});
    ASSERT_TRUE(url.has_value());
    // Compared in fully encoded form, since the default text form of QUrl may decode some escapes
    // and hide a difference.
    EXPECT_EQ(url->toString(QUrl::FullyEncoded),
              "https://web.example/order/2024%2001%2Fx?token=Bearer%20a%2Bb%3D");
    // The token never travels to a plain http page.
    EXPECT_FALSE(webCheckoutUrl("http://web.example", "1", "t", {}).has_value());
    EXPECT_FALSE(webCheckoutUrl("", "1", "t", {}).has_value());
    EXPECT_TRUE(webCheckoutUrl("http://127.0.0.1:9", "1", "t", {true}).has_value());
}

TEST(PaymentUrls, BrowserOpenerHandsTheEncodedAddressToTheLauncher) {
    struct Launcher : platform::UrlLauncher {
        std::vector<std::string> urls;
        bool works = true;
        tessel::Status open(const std::string& url) override {
            urls.push_back(url);
            if (works) return {};
            return tessel::fail(tessel::ErrorKind::Other, "no browser");
        }
    } launcher;
    const auto open = browserOpener(launcher);
    EXPECT_TRUE(open(*webCheckoutUrl("https://web.example", "T 1", "Bearer a", {})));
    ASSERT_EQ(launcher.urls.size(), 1u);
    EXPECT_EQ(launcher.urls[0], "https://web.example/order/T%201?token=Bearer%20a");
    // The opener was built before this change and still sees it, so it works on this launcher
    // itself, which must outlive it.
    launcher.works = false;
    EXPECT_FALSE(open(QUrl("https://pay.example/x")));
}

}  // namespace
}  // namespace brenlow::account
