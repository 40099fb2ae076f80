/*
 * Reaches the BrenlowCore Windows service for the app: it queries and starts the service through
 * sc, waits for its port, establishes who holds that port, and hands over configurations by HTTP.
 * recoverService chains the query, the start and the wait, and its false tells the caller to do
 * without the service. trustedServiceToken checks the port's owner before the API token is sent
 * anywhere; the token it yields is what postServiceSwitch expects from its caller. ServiceTrust
 * keeps its system lookups as replaceable functions, which system() fills with platform calls. Its
 * refusal method gives the verdict for both the listener and a single connection, and an empty
 * result there means accepted.
 */
#include "connection/tessel/core_service_client.hpp"

#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>

#include <chrono>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "foundation/command_exec.hpp"
#include "connection/tessel/local_port.hpp"
#include "foundation/background.hpp"
#include "platform/service_manager.hpp"
#include "platform/tcp_owner.hpp"

namespace brenlow::connection {

using foundation::CommandResult;
using foundation::runCommand;

namespace json = boost::json;
using foundation::Task;

namespace {

const QString kServiceClientLog = QStringLiteral("Core");
const char* const kServiceName = "BrenlowCore";

QString textOf(const std::vector<std::uint8_t>& bytes) {
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

QString joinedOutput(const platform::CommandOutput& out) {
    return (textOf(out.out) + QLatin1Char('\n') + textOf(out.err)).trimmed();
}

}  // namespace

// Folds each run of whitespace, line breaks included, into one space so that the output fits on
// one log line. With a limit of 1200, a text of 1201 characters stays whole, while a longer one
// keeps its first 1200 and gains "...".
QString compactCommandOutput(const platform::CommandOutput& out, int limit) {
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    QString text = joinedOutput(out).replace(spaces, QStringLiteral(" ")).trimmed();
    if (text.size() > limit + 1) text = text.left(limit) + QStringLiteral("...");
    return text;
}

namespace {

platform::TcpEndpoint tcpEndpointOf(const QHostAddress& address, quint16 port) {
    platform::TcpEndpoint e;
    const Q_IPV6ADDR bytes = address.toIPv6Address();  // IPv4 as ::ffff:a.b.c.d
    for (int i = 0; i < 16; ++i)
        e.address[static_cast<std::size_t>(i)] = bytes[i];
    e.port = port;
    return e;
}

// The pid stays empty when the lookup gave none, and refusal then has only the uid to judge by.
ServiceTrust::Owner trustOwnerOf(const platform::TcpListenerOwner& o) {
    ServiceTrust::Owner owner;
    if (o.pid) owner.pid = static_cast<qint64>(*o.pid);
    owner.uid = static_cast<qint64>(o.uid);
    return owner;
}

}  // namespace

// Returns the reason to refuse, or nothing when the owner is accepted. An unknown owner is refused
// first, so a failed lookup never passes. After that either the account suffices or the owner's
// pid must equal the service's; with either pid missing, the second way is closed.
std::optional<QString> ServiceTrust::refusal(quint16 port, const std::optional<Owner>& owner,
                                             const std::optional<qint64>& servicePid) const {
    const QString where = QStringLiteral("service port ") + QString::number(port);
    if (!owner) return where + QStringLiteral(" has no listener the app can identify");
    if (trustedAccount(owner->uid)) return std::nullopt;
    if (servicePid && owner->pid && *owner->pid == *servicePid) return std::nullopt;
    return where + QStringLiteral(" is held by another program (") +
           (owner->pid ? QStringLiteral("pid ") + QString::number(*owner->pid)
                       : QStringLiteral("uid ") + QString::number(owner->uid)) +
           QLatin1Char(')');
}

// The check holds its own copy of this object and the port, so it may outlive the ServiceTrust
// that made it. It judges the process at the far end of one actual connection, whereas a listener
// lookup only tells who held the port at that moment.
ConnectionCheck ServiceTrust::connectionCheck(quint16 port) const {
    return [trust = *this, port](const ConnectionEnds& ends) -> std::optional<QString> {
        if (!trust.serverSideOwner)
            return QStringLiteral("service port ") + QString::number(port) + QStringLiteral(" cannot be checked");
        auto owner = trust.serverSideOwner(ends, false);
        if (owner && trust.trustedAccount(owner->uid)) return std::nullopt;
        // Another account passes only as the service's own process: only then is the process looked for.
        const std::optional<qint64> servicePid = trust.serviceProcessId ? trust.serviceProcessId() : std::nullopt;
        // The first lookup went without the process, so the pid is fetched now for the comparison
        // in refusal. If the connection is no longer found, owner becomes empty and the check
        // refuses.
        if (owner && servicePid) owner = trust.serverSideOwner(ends, true);
        return trust.refusal(port, owner, servicePid);
    };
}

ServiceTrust ServiceTrust::system() {
    ServiceTrust t;
    t.listenerOwner = [](quint16 port) -> std::optional<Owner> {
        auto owner = platform::tcp_listener_owner(port);
        if (!owner) return std::nullopt;
        return trustOwnerOf(*owner);
    };
    t.serverSideOwner = [](const ConnectionEnds& ends, bool withProcess) -> std::optional<Owner> {
        const auto local = tcpEndpointOf(ends.local, ends.localPort);
        const auto peer = tcpEndpointOf(ends.peer, ends.peerPort);
        // The kernel lists the answering side as soon as it has the connection; a moment's grace
        // covers one still on its way into the table.
        for (int attempt = 0;; ++attempt) {
            auto owner = platform::tcp_connection_server_owner(local, peer, withProcess);
            if (owner) return trustOwnerOf(*owner);
            // Attempts run from 0 to 20: 21 lookups with 20 sleeps of 5 ms between them, so a
            // missing entry blocks the calling thread for at least 100 ms before it counts as
            // unknown.
            if (attempt == 20) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    t.serviceProcessId = []() -> std::optional<qint64> {
        auto manager = platform::ServiceManager::open(platform::kScManagerConnect);
        if (!manager) return std::nullopt;
        auto service = manager->open_service(kServiceName, platform::kServiceQueryStatus);
        if (!service) return std::nullopt;
        auto status = service->query_status_process();
        // A process id of 0 means no service process is running. It must not get out as a pid,
        // because refusal would compare it with real owners.
        if (!status || status->process_id == 0) return std::nullopt;
        return static_cast<qint64>(status->process_id);
    };
    return t;
}

CoreServiceClient::CoreServiceClient(platform::CommandRunner& runner, ControlHttp& http, foundation::Clock& clock,
                                     foundation::LogService& log, ServiceLogWatcher& serviceLog, ServiceTrust trust,
                                     CoreLaunchSettings settings)
    : runner_(runner),
      http_(http),
      clock_(clock),
      log_(log),
      serviceLog_(serviceLog),
      trust_(std::move(trust)),
      settings_(std::move(settings)) {}

// True says only that something accepts connections on the port; who that is gets settled in
// trustedServiceToken.
Task<bool> CoreServiceClient::isServicePortOpen() {
    auto attempt = tcpConnects(clock_, settings_.servicePort, 1000);
    co_return co_await attempt;
}

// Installed does not mean running: sc query also succeeds for a stopped service. On a nonzero exit
// code the printed service name still counts as proof, and a command that could not run counts as
// not installed.
Task<bool> CoreServiceClient::isCoreServiceInstalled() {
    auto run = runCommand(runner_, "sc", {"query", kServiceName}, 2000);
    const CommandResult r = co_await run;
    if (!r) {
        log_.logWarn(kServiceClientLog, QStringLiteral("Failed to query BrenlowCore service: ") + QString::fromStdString(r.error().text));
        co_return false;
    }
    if (r->exit_code == 0) co_return true;
    co_return joinedOutput(*r).contains(QLatin1String("SERVICE_NAME: BrenlowCore"));
}

// Gives no result, as failures are only logged; a caller learns whether the service came up by
// probing its port, as recoverService does.
Task<void> CoreServiceClient::startCoreService() {
    auto run = runCommand(runner_, "sc", {"start", kServiceName}, 3000);
    const CommandResult r = co_await run;
    if (!r) {
        log_.logWarn(kServiceClientLog, QStringLiteral("Failed to start BrenlowCore service: ") + QString::fromStdString(r.error().text));
        co_return;
    }
    if (r->exit_code == 0) co_return;
    const QString output = joinedOutput(*r);
    // A service that already runs makes sc fail, yet that is the wanted state. The number 1056 is
    // matched as well as the words because the words depend on the system's language.
    if (output.contains(QLatin1String("1056")) || output.toLower().contains(QLatin1String("already running"))) co_return;
    log_.logWarn(kServiceClientLog, QStringLiteral("Starting BrenlowCore service returned ") + QString::number(r->exit_code) +
                            QStringLiteral(": ") + output);
}

Task<bool> CoreServiceClient::waitServicePort() {
    const qint64 deadline = clock_.monotonicMs() + 4000;
    while (clock_.monotonicMs() < deadline) {
        auto probe = isServicePortOpen();
        if (co_await probe) co_return true;
        co_await foundation::sleepFor(clock_, 200);
    }
    // One more probe after the deadline covers the last sleep: if a probe fails at 3900 ms, the
    // loop wakes at about 4100 ms and ends, and a port opened in between is still noticed.
    auto last = isServicePortOpen();
    co_return co_await last;
}

// The port decides the outcome, not the start command. The service's log is scanned only after the
// wait has failed.
Task<bool> CoreServiceClient::recoverService() {
    auto installed = isCoreServiceInstalled();
    if (!co_await installed) co_return false;
    log_.logWarn(kServiceClientLog, QStringLiteral("BrenlowCore service port is not ready, trying service recovery"));
    auto starting = startCoreService();
    co_await starting;
    auto waiting = waitServicePort();
    if (co_await waiting) {
        log_.logInfo(kServiceClientLog, QStringLiteral("BrenlowCore service recovered, continuing in service mode"));
        co_return true;
    }
    auto scan = serviceLog_.checkServiceLog();
    co_await scan;
    log_.logWarn(kServiceClientLog, QStringLiteral("BrenlowCore service recovery timed out, falling back to subprocess mode"));
    co_return false;
}

// Failures come back as text too, so the result can go straight into a log: "error=..." when sc
// could not run, otherwise "exit=0 output=..." with the output part left out when empty.
Task<QString> CoreServiceClient::runSc(QStringList args) {
    std::vector<std::string> argv;
    for (const auto& a : args)
        argv.push_back(a.toStdString());
    auto run = runCommand(runner_, "sc", std::move(argv), 2000);
    const CommandResult r = co_await run;
    if (!r) co_return QStringLiteral("error=") + QString::fromStdString(r.error().text);
    QString text = QStringLiteral("exit=") + QString::number(r->exit_code);
    const QString output = compactCommandOutput(*r, 1200);
    if (!output.isEmpty()) text += QStringLiteral(" output=") + output;
    co_return text;
}

Task<ConnResult<QString>> CoreServiceClient::trustedServiceToken() {
    struct Seen {
        std::optional<ServiceTrust::Owner> owner;
        std::optional<qint64> servicePid;
        QString token;
        QString tokenError;
    };
    foundation::Callback<Seen> look([this](foundation::Callback<Seen>::Resolve resolve) {
        // The owner lookups and the file read may block, so they run in the background. The job
        // works on copies of the settings and of trust_, and does not touch this object.
        foundation::runInBackground<Seen>(
            [trust = trust_, port = settings_.servicePort, tokenPath = settings_.serviceTokenPath] {
                Seen seen;
                if (trust.listenerOwner) seen.owner = trust.listenerOwner(port);
                if (trust.serviceProcessId) seen.servicePid = trust.serviceProcessId();
                QFile f(tokenPath);
                if (f.open(QIODevice::ReadOnly))
                    seen.token = QString::fromUtf8(f.readAll()).trimmed();
                else
                    seen.tokenError = f.errorString();
                return seen;
            },
            std::move(resolve));
    });
    const Seen seen = co_await look;
    // This must stay ahead of the request below, which carries the token: a program that merely
    // occupies the port would otherwise receive it.
    if (auto refused = trust_.refusal(settings_.servicePort, seen.owner, seen.servicePid))
        co_return std::unexpected(ConnError::other(*refused));
    // A file that opens but holds only whitespace also lands here, with no error text of its own,
    // and is reported as "empty file".
    if (seen.token.isEmpty())
        co_return std::unexpected(ConnError::other(
            QStringLiteral("service API token is not readable: ") +
            (seen.tokenError.isEmpty() ? QStringLiteral("empty file") : seen.tokenError)));

    auto probe = http_.get(settings_.serviceBase() + QStringLiteral("/stats"), seen.token, 3000);
    const ControlResult r = co_await probe;
    if (!r) co_return std::unexpected(ConnError::other(QStringLiteral("service did not answer: ") + r.error()));
    // Only 401 and 403 count as the token being refused; another status, such as 404, still shows
    // that something answered, and the token is returned.
    if (r->status == 401 || r->status == 403)
        co_return std::unexpected(ConnError::other(QStringLiteral("service refused the API token (HTTP ") +
                                                   QString::number(r->status) + QLatin1Char(')')));
    co_return seen.token;
}

// Success needs all of it: status 200, a JSON object, no error in it, and "ok" being the boolean
// true. The configuration travels wrapped as {"config": ...}, and the request may take up to 30 s.
Task<ConnResult<>> CoreServiceClient::postServiceSwitch(json::object config, QString base, QString token) {
    json::object body;
    body["config"] = std::move(config);
    auto request = http_.post(base + QStringLiteral("/switch"), token, QByteArray::fromStdString(json::serialize(body)),
                              30'000);
    const ControlResult r = co_await request;
    if (!r) co_return std::unexpected(ConnError::other(r.error()));
    const QString text = QString::fromUtf8(r->body);
    if (r->status != 200)
        co_return std::unexpected(ConnError::other(QStringLiteral("service /switch returned ") +
                                                   QString::number(r->status) + QStringLiteral(": ") + text));
    boost::system::error_code ec;
    // With an error code passed in, malformed JSON does not throw but falls through to the
    // "unexpected response" result at the end.
    const auto v = json::parse(std::string_view(r->body.constData(), static_cast<size_t>(r->body.size())), ec);
    if (!ec && v.is_object()) {
        const auto& o = v.get_object();
        // The error is looked at before "ok" and wins over it: {"ok":true,"error":"x"} is a
        // rejection, while {"ok":true,"error":null} succeeds. An error that is not a string is
        // reported as its JSON text.
        if (auto e = o.find("error"); e != o.end() && !e->value().is_null()) {
            const QString error = e->value().is_string() ? QString::fromUtf8(e->value().get_string().c_str())
                                                         : QString::fromStdString(json::serialize(e->value()));
            co_return std::unexpected(ConnError::other(QStringLiteral("service rejected config: ") + error));
        }
        if (auto ok = o.find("ok"); ok != o.end() && ok->value().is_bool() && ok->value().get_bool()) co_return {};
    }
    co_return std::unexpected(ConnError::other(QStringLiteral("service /switch unexpected response: ") + text));
}

}  // namespace brenlow::connection
