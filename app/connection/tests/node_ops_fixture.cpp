/*
 * Answers control API requests from scripts in memory and turns the log back into values a test
 * can compare. The three request methods end in answer, which records the call, picks a reply and
 * spends its delay on the manual clock, so a delayed reply arrives only once the test advances
 * that clock. The NodeOps readers work afterwards from log.snapshot() and the recorded calls. Node
 * tags double as passwords, which is how a /switch body is traced back to its node.
 */
#include "node_ops_fixture.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "foundation/json_text.hpp"

namespace brenlow::connection::fixture {

using namespace foundation;
namespace json = boost::json;

int FakeControlApi::count(const QString& path) const {
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.path == path; }));
}

Task<ApiResult> FakeControlApi::get(QString path, int limitMs) {
    return answer(std::move(path), {}, limitMs, nullptr);
}

Task<ApiResult> FakeControlApi::post(QString path, QByteArray body, int limitMs) {
    return answer(std::move(path), std::move(body), limitMs, nullptr);
}

// The gap limit is ignored: scripted lines are handed over back to back, and headMs is compared
// with the one delay that comes before them.
Task<ApiResult> FakeControlApi::postLines(QString path, QByteArray body, int headMs, int, LineSink onLine) {
    return answer(std::move(path), std::move(body), headMs, std::move(onLine));
}

Task<ApiResult> FakeControlApi::answer(QString path, QByteArray body, int limitMs, LineSink onLine) {
    if (!baseValue)
        co_return std::unexpected(
            ApiFailure{ApiFailure::Kind::noBase, "control API base is not known", std::nullopt});
    // Recorded before a reply is chosen, so calls that time out or fail are counted too; a call
    // made without a base is not.
    calls.push_back({path, body});
    Scripted s = reply(404, "not found");
    // Indexing adds an empty queue for a path not seen before, which then falls through to the
    // handler, or to the 404 when there is none.
    auto& queue = script[path];
    if (!queue.empty()) {
        s = queue.front();
        queue.pop_front();
    } else if (auto h = handler.find(path); h != handler.end()) {
        s = h->second(calls.back());
    }
    // A delay equal to the limit still answers. With a limit of 3000, a delay of 3000 replies and
    // 3001 times out after 3000 ms on the clock.
    if (s.delayMs < 0 || s.delayMs > limitMs) {
        // Past the caller's limit (or never): the transport's time-out answers.
        auto wait = sleepFor(clock_, limitMs);
        co_await wait;
        co_return std::unexpected(
            ApiFailure{ApiFailure::Kind::timedOut, "TimeoutException: no response", std::nullopt});
    }
    if (s.delayMs > 0) {
        auto wait = sleepFor(clock_, s.delayMs);
        co_await wait;
    }
    // Lines are delivered for a 200 and also for a scripted failure, which plays a stream that
    // breaks off after some results; another status skips them. The first error from onLine ends
    // the call and replaces the scripted result.
    if (onLine && (!s.result || s.result->status == 200))
        for (const auto& line : s.lines)
            if (auto err = onLine(line))
                co_return std::unexpected(ApiFailure{ApiFailure::Kind::other, *err, std::nullopt});
    co_return s.result;
}

QString nodeListText(const QStringList& tags) {
    json::array list;
    // The port follows the position, so the third tag gets 21002.
    for (qsizetype i = 0; i < tags.size(); ++i)
        list.push_back(json::object{{"name", tags[i].toStdString()},
                                    {"type", "ovra_v2"},
                                    {"server", "127.0.0.1"},
                                    {"server_port", 21000 + i},
                                    {"password", tags[i].toStdString()},
                                    {"ovra_v2_edge_psk", "00"}});
    return QString::fromStdString(json::serialize(list));
}

std::vector<ServerNode> nodesOf(const QStringList& tags) {
    auto maps = nodeMapsFromJson(nodeListText(tags));
    return parseServerNodes(*maps);
}

NodeOps::NodeOps(const QStringList& tags) {
    connection.configText = nodeListText(tags);
    ctl.loadNodes(nodesOf(tags));
    // Handlers do not run out as queued answers do, and a test can still put a one-off reply in
    // script, which is used first.
    api.handler["/switch"] = [](const FakeControlApi::Call&) { return reply(200, R"({"ok":true})"); };
    api.handler["/logs"] = [](const FakeControlApi::Call&) { return reply(200, "[]"); };
}

// The nodes and the /switch answer are already in place from the constructor; this just hands over
// the tag.
void NodeOps::connectOn(const QString& selected) {
    ctl.adoptStartedTag(selected);
}

// Works on a copy of the state and sets it back whole. With {"a": 80, "b": 0}, a becomes ok at 80
// ms, b becomes a timeout with -1, and nodes not in the map keep what they had.
void NodeOps::setLatencies(const std::map<QString, qint64>& ms) {
    auto s = ctl.state();
    for (auto& n : s.nodes)
        if (auto it = ms.find(n.name); it != ms.end())
            n = it->second > 0 ? withLatency(n, NodeStatus::ok, it->second)
                               : withLatency(n, NodeStatus::timeout, -1);
    ctl.setState(s);
}

namespace {
// Plain text logged under the same tag is not a JSON object and gives nullopt, so callers skip it
// instead of failing.
std::optional<json::object> eventOf(const LogEntry& e) {
    std::error_code ec;
    auto v = json::parse(e.message.toStdString(), ec);
    if (ec || !v.is_object()) return std::nullopt;
    return v.as_object();
}
}  // namespace

QStringList NodeOps::phases(const QString& tag) const {
    QStringList out;
    for (const auto& e : log.snapshot()) {
        // An entry stands for repeatCount messages, so one with a count of 3 adds its phase three
        // times.
        if (e.tag != tag) continue;
        if (auto o = eventOf(e))
            if (auto* p = o->if_contains("phase"))
                for (int i = 0; i < e.repeatCount; ++i)
                    out << jsontext::textOf(*p);
    }
    return out;
}

QStringList NodeOps::lines(const QString& tag, const QString& text) const {
    QStringList out;
    for (const auto& e : log.snapshot())
        if (e.tag == tag && e.message.contains(text))
            for (int i = 0; i < e.repeatCount; ++i)
                out << e.message;
    return out;
}

// Scans to the end and lets later matches overwrite earlier ones; the object stays empty when
// nothing matches.
json::object NodeOps::lastEvent(const QString& phase, const QString& tag) const {
    json::object found;
    for (const auto& e : log.snapshot()) {
        if (e.tag != tag) continue;
        if (auto o = eventOf(e))
            if (auto* p = o->if_contains("phase"); p && jsontext::textOf(*p) == phase) found = *o;
    }
    return found;
}

QString NodeOps::field(const QString& phase, const char* key, const QString& tag) const {
    const auto e = lastEvent(phase, tag);
    const auto* v = e.if_contains(key);
    return v ? jsontext::textOf(*v) : QStringLiteral("<none>");
}

QStringList NodeOps::switchTargets() const {
    QStringList out;
    for (const auto& c : api.calls) {
        if (c.path != "/switch") continue;
        // Needs a JSON body with config.password; parse and at throw otherwise.
        auto v = json::parse(c.body.toStdString());
        out << jsontext::textOf(v.at("config").at("password"));
    }
    return out;
}

void NodeOps::streamResults(const std::map<QString, qint64>& ms) {
    // The map is captured by value because the handler runs long after the caller's argument may
    // be gone.
    api.handler["/urltest/stream"] = [ms](const FakeControlApi::Call& call) {
        Scripted s = reply(200, {});
        auto body = json::parse(call.body.toStdString());
        for (const auto& n : body.at("nodes").as_array()) {
            const QString key = jsontext::textOf(n.at("tag"));
            // Takes everything from the fifth field on, so "a|b|c|d|hk-1" gives "hk-1". A key
            // without those bars gives an empty tag and is looked up whole. The reply repeats the
            // full key, and a node without a figure gets no line.
            const QString tag = key.section('|', 4);
            if (auto it = ms.find(tag.isEmpty() ? key : tag); it != ms.end())
                s.lines << QByteArray::fromStdString(
                    json::serialize(json::object{{"tag", key.toStdString()}, {"ms", it->second}}));
        }
        return s;
    };
    // The same figures for the unstreamed request, collected in one body such as
    // {"results":[{"tag":"a|b|c|d|hk-1","ms":80}]}.
    api.handler["/urltest"] = [ms](const FakeControlApi::Call& call) {
        json::array results;
        auto body = json::parse(call.body.toStdString());
        for (const auto& n : body.at("nodes").as_array()) {
            const QString key = jsontext::textOf(n.at("tag"));
            const QString tag = key.contains('|') ? key.section('|', 4) : key;
            if (auto it = ms.find(tag); it != ms.end())
                results.push_back(json::object{{"tag", key.toStdString()}, {"ms", it->second}});
        }
        return reply(200, QByteArray::fromStdString(json::serialize(json::object{{"results", results}})));
    };
}

}  // namespace brenlow::connection::fixture
