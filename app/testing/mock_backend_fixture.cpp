/*
 * Runs the mock backend as a child Python process and talks to it through files in one folder: the
 * script it serves from and the log of requests it writes. Construction makes the certificates and
 * a first script, starts the process and learns the ports from its READY line, so a constructed
 * object has a backend that reported itself ready. The waiting helpers at the end keep the Qt
 * event loop turning while a test waits for a result.
 */
#include "testing/mock_backend_fixture.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QThread>
#include <stdexcept>

#include "foundation/http_client.hpp"

namespace brenlow::testing {
namespace {

// Picks the comma-separated numbers after `key=` out of a line of words: "READY https=4001,4002
// http=4003" gives 4001 and 4002 for "https". Matching the "=" too keeps "http" from taking the
// "https" word.
QList<int> ports(const QString& line, const QString& key) {
    QList<int> out;
    for (const QString& word : line.split(' ')) {
        if (!word.startsWith(key + '=')) continue;
        for (const QString& p : word.mid(key.size() + 1).split(',', Qt::SkipEmptyParts))
            out << p.toInt();
    }
    return out;
}

}  // namespace

MockBackend::MockBackend(const std::filesystem::path& dir, MockBackendOptions options)
    : options_(std::move(options)), dir_(dir) {
    std::filesystem::create_directories(dir_);
    ca_ = std::make_unique<testing_support::TestCa>(dir_ / "ca");
    // The backend's certificate comes from the first authority only; this second one signs nothing
    // here.
    otherCa_ = std::make_unique<testing_support::TestCa>(dir_ / "other-ca");
    const auto leaf = ca_->issue("backend", {"localhost"}, {"127.0.0.1", "127.0.0.2", "127.0.0.3"});
    // An empty script is written before the start, so the file named on the command line already
    // exists.
    script(QJsonObject{});
    // The system's interpreter with its packaged cryptography; a version manager's shim only adds start-up
    // time.
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv{python,     BRENLOW_MOCK_BACKEND,
                                  "--cert",   leaf.cert.string(),
                                  "--key",    leaf.key.string(),
                                  "--script", (dir_ / "script.json").string(),
                                  "--log",    (dir_ / "requests.jsonl").string()};
    for (const QString& l : options_.https)
        argv.insert(argv.end(), {"--https", l.toStdString()});
    for (const QString& l : options_.http)
        argv.insert(argv.end(), {"--http", l.toStdString()});
    process_ = testing_support::Process::spawn(argv);
    const auto ready = process_.read_line_starting("READY", std::chrono::seconds(20));
    if (!ready) throw std::runtime_error("mock backend did not start: " + process_.err());
    const QString line = QString::fromStdString(*ready);
    httpsPorts_ = ports(line, "https");
    httpPorts_ = ports(line, "http");
}

MockBackend::~MockBackend() {
    process_.kill();
}

QString MockBackend::caPem() const {
    return QString::fromStdString(ca_->ca_pem().string());
}
QString MockBackend::otherCaPem() const {
    return QString::fromStdString(otherCa_->ca_pem().string());
}

// QSaveFile writes to a temporary file and replaces the target on commit, so a reader finds either
// the old script or the new one, never half of one.
void MockBackend::script(const QJsonObject& script) {
    QSaveFile f(QString::fromStdString((dir_ / "script.json").string()));
    if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the mock script");
    f.write(QJsonDocument(script).toJson());
    f.commit();
}

// Reads the whole log again on each call, so the result is current at that moment; with no log
// file yet the list is empty. A line that does not parse is kept as an empty object.
QList<QJsonObject> MockBackend::requests() const {
    QList<QJsonObject> out;
    QFile f(QString::fromStdString((dir_ / "requests.jsonl").string()));
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (!line.trimmed().isEmpty()) out << QJsonDocument::fromJson(line).object();
    }
    return out;
}

QList<QJsonObject> MockBackend::requestsTo(const QString& path) const {
    QList<QJsonObject> out;
    for (const auto& r : requests()) {
        if (r.value("path").toString() == path) out << r;
    }
    return out;
}

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of 0. The limit is checked only between passes and may be overrun by one.
bool waitUntil(const std::function<bool()>& done, int limitMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limitMs) return false;
        // Replies and timers on this thread are delivered only while events are processed; a plain
        // sleep would keep the condition from ever coming true if it depends on them.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

bool settleApiRequests(int limitMs) {
    return waitUntil([] { return foundation::runningApiRequests() == 0; }, limitMs);
}

}  // namespace brenlow::testing
