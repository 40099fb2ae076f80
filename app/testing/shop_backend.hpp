/*
 * Builds a whole client stack over one scripted mock server, so a test drives real services and
 * then checks what reached the server. The script's account and the session that signIn stores
 * must agree, since both spell out the same credentials. Tasks are run to their end by spinning
 * the event loop, and the request log is read back afterwards.
 */
#pragma once
// The mock backend with a signed-in account and a small shop: three plans (one not on sale),
// two payment methods, and the services of the plans sheet over it.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include "account/api_endpoint_set.hpp"
#include "account/order_service.hpp"
#include "account/panel_request.hpp"
#include "account/session_store.hpp"
#include "testing/backend_env.hpp"
#include "testing/mock_backend_fixture.hpp"

namespace brenlow::testing {

using account::AccountDomains;
using account::AccountKind;
using account::ApiEndpointSet;
using account::OrderService;
using account::PanelService;
using account::SessionStore;

// Sort values run against the ids (2, 1, 0 for ids 1, 2, 3), so a test can tell sorted order from
// list order. Plans price different periods, and one description carries markup and an entity.
inline QJsonObject shopPlans() {
    return QJsonObject{
        {"plans",
         QJsonArray{
             QJsonObject{{"id", 1},
                         {"name", "Basic"},
                         {"sort", 2},
                         {"content", "<p>Fast &amp; stable</p>"},
                         {"month_price", 1990},
                         {"year_price", 19900},
                         {"device_limit", 3}},
             QJsonObject{
                 {"id", 2}, {"name", "Pro"}, {"sort", 1}, {"quarter_price", 5000}, {"speed_limit", 300}},
             QJsonObject{{"id", 3}, {"name", "Old"}, {"sort", 0}, {"sell", false}, {"month_price", 100}}}},
        {"payment_methods",
         QJsonArray{QJsonObject{{"id", 4}, {"name", "支付宝"}}, QJsonObject{{"id", 9}, {"name", "USDT"}}}},
    };
}

// A test can pass a changed shop or extra rules and hand the result to mock.script() to replace
// what the constructor loaded.
inline QJsonObject shopScript(QJsonObject shop = shopPlans(), QJsonArray rules = {}) {
    return QJsonObject{
        {"accounts",
         QJsonObject{{"Bearer A", QJsonObject{{"token", "T1"},
                                              {"email", "me@mail.example"},
                                              {"password", "pass1234"},
                                              {"user", QJsonObject{{"expired_at", 1900000000}}}}}}},
        {"shop", shop},
        {"rules", rules},
    };
}

inline const AccountDomains kShopDomains{QStringLiteral("trial.example"), QStringLiteral("u.example"),
                                         QStringLiteral("g.example")};

// Member order matters: the mock needs the state's directory, the environment needs the mock's
// certificate and port, and the services are built on what precedes them. Destruction runs
// backwards, after the destructor body has let open requests finish while every service still
// exists.
class ShopBackend {
  public:
    BackendState state;
    MockBackend mock{state.dir.filePath("mock").toStdString()};
    ScopedBackendEnv env{
        {{"BRENLOW_EXTRA_CA", mock.caPem().toUtf8()}, {"BRENLOW_API_BASES", mock.httpsBase(0).toUtf8()}}};
    ApiEndpointSet endpoints{state.prefs, state.clock};
    foundation::LogService& log = foundation::LogService::instance();
    PanelService panel{state.prefs, endpoints, log, {}, mock.httpsBase(0)};
    SessionStore sessions{state.prefs, *state.secrets, kShopDomains};
    OrderService orders{panel, sessions};

    ShopBackend() { mock.script(shopScript()); }
    // Fixtures with services of their own settle in their TearDown; this covers the shop's.
    ~ShopBackend() { settleApiRequests(); }
    ShopBackend(const ShopBackend&) = delete;
    ShopBackend& operator=(const ShopBackend&) = delete;
    // Puts the session straight into the store instead of logging in through the mock. The
    // credentials match the account in shopScript.
    void signIn() {
        sessions.saveSession(AccountKind::account, "Bearer A", std::nullopt, "me@mail.example", "T1");
    }

    // The task's replies arrive through the event loop, so blocking on it here without spinning
    // the loop would never finish.
    template <class T>
    T run(foundation::Task<T> task) {
        EXPECT_TRUE(waitUntil([&] { return task.done(); }));
        return task.result();
    }
    void run(foundation::Task<void> task) {
        EXPECT_TRUE(waitUntil([&] { return task.done(); }));
    }

    int count(const QString& path) const { return int(mock.requestsTo(path).size()); }
    // The log keeps the body as text, so it is parsed again here. No request, or a body that is
    // not a JSON object, gives an empty object.
    QJsonObject lastBody(const QString& path) const {
        const auto reqs = mock.requestsTo(path);
        return reqs.isEmpty()
                   ? QJsonObject{}
                   : QJsonDocument::fromJson(reqs.back().value("body").toString().toUtf8()).object();
    }

    // Moves an order on through the backend's control endpoint, as the payment provider would.
    void setOrderState(const QString& tradeNo, const QString& orderState) {
        QNetworkAccessManager net;
        QNetworkRequest req(QUrl(mock.httpsBase(0) + "/mock/order/state"));
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setPeerVerifyMode(QSslSocket::VerifyNone);  // the test's own control call
        req.setSslConfiguration(ssl);
        QNetworkReply* reply =
            net.post(req, QJsonDocument(QJsonObject{{"trade_no", tradeNo}, {"state", orderState}})
                              .toJson(QJsonDocument::Compact));
        // The manager is local and owns the reply, so the exchange has to end before this function
        // returns.
        EXPECT_TRUE(waitUntil([&] { return reply->isFinished(); }));
        EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200)
            << reply->readAll().toStdString();
        reply->deleteLater();
    }
};

}  // namespace brenlow::testing
