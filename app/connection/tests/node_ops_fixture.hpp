#pragma once
// A node list controller wired to fakes: a scripted control API, a connection view whose status
// and modes the test sets, an in-memory preference store and a manual clock.
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "connection/tessel/control_api.hpp"
#include "connection/config/core_config_builder.hpp"
#include "connection/tessel/core_log_tail.hpp"
#include "connection/tessel/core_switch_calls.hpp"
#include "connection/nodes/node_list_controller.hpp"
#include "connection/ports/node_ops_ports.hpp"
#include "connection/nodes/selection_caches.hpp"
#include "connection/nodes/url_test_client.hpp"
#include "connection/nodes/url_test_runner.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "foundation/preference_store.hpp"

namespace brenlow::connection::fixture {

// One scripted answer: after delayMs (negative: never), the lines of a streamed body, then the
// result.
struct Scripted {
    qint64 delayMs = 0;
    ApiResult result = ApiReply{200, "{}"};
    QList<QByteArray> lines;
};

inline Scripted reply(int status, QByteArray body, qint64 delayMs = 0) {
    return {delayMs, ApiReply{status, std::move(body)}, {}};
}
inline Scripted refused(qint64 delayMs = 0) {
    return {delayMs,
            std::unexpected(ApiFailure{ApiFailure::Kind::other, "Connection refused", std::nullopt}),
            {}};
}
inline Scripted hang() {
    return {-1, ApiReply{}, {}};
}

class FakeControlApi final : public ControlApi {
  public:
    struct Call {
        QString path;
        QByteArray body;
    };
    explicit FakeControlApi(foundation::Clock& clock) : clock_(clock) {}

    std::optional<QString> baseValue = QStringLiteral("http://127.0.0.1:1");
    std::vector<Call> calls;
    // Answers per path, oldest first; when a path's list runs out its handler answers.
    std::map<QString, std::deque<Scripted>> script;
    std::map<QString, std::function<Scripted(const Call&)>> handler;

    int count(const QString& path) const;

    std::optional<QString> base() const override { return baseValue; }
    foundation::Task<ApiResult> get(QString path, int limitMs) override;
    foundation::Task<ApiResult> post(QString path, QByteArray body, int limitMs) override;
    foundation::Task<ApiResult> postLines(QString path, QByteArray body, int headMs, int gapMs,
                                          LineSink onLine) override;

  private:
    foundation::Task<ApiResult> answer(QString path, QByteArray body, int limitMs, LineSink onLine);
    foundation::Clock& clock_;
};

class FakeConnection final : public ConnectionView {
  public:
    foundation::ConnectionStatus statusValue = foundation::ConnectionStatus::connected;
    foundation::EngineMode engine = foundation::EngineMode::systemProxy;
    foundation::RoutingMode routing = foundation::RoutingMode::global;
    std::optional<QString> configText;
    double mbps = 0;
    std::optional<bool> resumed;

    foundation::ConnectionStatus status() const override { return statusValue; }
    foundation::EngineMode engineMode() const override { return engine; }
    foundation::RoutingMode routingMode() const override { return routing; }
    std::optional<QString> lastConfigText() const override { return configText; }
    QString workFolder() const override { return QStringLiteral("/tmp/brenlow-work"); }
    boost::json::object connectSummary() const override { return {}; }
    QString connectPathLabel() const override { return QStringLiteral("unknown"); }
    std::optional<qint64> connectTunnelAgeMs() const override { return std::nullopt; }
    double trafficMbps() const override { return mbps; }
    std::optional<bool> appResumed() const override { return resumed; }
};

// Node maps of ovra_v2 nodes on 127.0.0.1, named by the given tags (a region code in the name
// gives the region).
QString nodeListText(const QStringList& tags);
std::vector<foundation::ServerNode> nodesOf(const QStringList& tags);

struct NodeOps {
    foundation::ManualClock clock;
    foundation::LogService log{clock, [](const QString&) {}, {}};
    FakeControlApi api{clock};
    FakeConnection connection;
    foundation::PreferenceStore prefs;
    SelectionCaches selection{prefs, clock};
    CoreConfigBuilder builder{
        RuleSetAccess{[](const QString&) {}, [](const QString&, const QString&) { return true; },
                      [](const QString&) { return QStringList{}; }, [](const QString&) { return true; }},
        CoreConfigSettings{}};
    CoreSwitchCalls switchCalls{api, clock, log};
    CoreLogTail logTail{api, log};
    bool coreReady = true;
    UrlTestClient urlClient{api, log, logTail, [this]() { return foundation::Task<bool>::ready(coreReady); },
                            UrlTestClient::Limits{}};
    UrlTestRunner runner{urlClient, clock, log};
    NodeListController ctl{{clock, log, connection, selection, builder, switchCalls, runner, urlClient}};

    explicit NodeOps(const QStringList& tags = {});
    // Loads nodes, marks `selected` as in use, answers /switch with ok.
    void connectOn(const QString& selected);
    void setLatencies(const std::map<QString, qint64>& ms);
    // The phases of the NodeAuto events, oldest first.
    QStringList phases(const QString& tag = QStringLiteral("NodeAuto")) const;
    // The logged messages of a tag containing `text`.
    QStringList lines(const QString& tag, const QString& text = {}) const;
    // The last NodeAuto event of that phase, parsed.
    boost::json::object lastEvent(const QString& phase,
                                  const QString& tag = QStringLiteral("NodeAuto")) const;
    // A member of that event as text ("<none>" when the event or the member is missing).
    QString field(const QString& phase, const char* key,
                  const QString& tag = QStringLiteral("NodeAuto")) const;
    // Tags named in the /switch bodies sent, in order.
    QStringList switchTargets() const;
    // Answers every /urltest/stream with these results (tags are matched by probe key suffix).
    void streamResults(const std::map<QString, qint64>& ms);
    void settle(qint64 ms = 0) { clock.advance(ms); }
};

}  // namespace brenlow::connection::fixture
