#pragma once
// Starts the mock service backend on loopback ports it picks, with a certificate from a test CA
// made for the test, and stops it with the fixture. The script file is rewritten to rescript
// the running server; the request log is read back as JSON objects.

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>

#include "support/process.hpp"
#include "support/test_ca.hpp"

namespace brenlow::testing {

// Listeners as "PORT" or "HOST:PORT"; port 0 picks one, "@N" reuses the N-th listener's port.
struct MockBackendOptions {
    QStringList https{"0"};
    QStringList http;
};

class MockBackend {
  public:
    explicit MockBackend(const std::filesystem::path& dir, MockBackendOptions options = {});
    ~MockBackend();

    QString httpsBase(int i) const {
        return QStringLiteral("https://%1:%2").arg(hostOf(options_.https.at(i))).arg(httpsPorts_.at(i));
    }
    QString httpBase(int i) const {
        return QStringLiteral("http://%1:%2").arg(hostOf(options_.http.at(i))).arg(httpPorts_.at(i));
    }
    int httpsPort(int i) const { return httpsPorts_.at(i); }
    // The test CA (what BRENLOW_EXTRA_CA names) and a CA the server's certificate is not from.
    QString caPem() const;
    QString otherCaPem() const;

    void script(const QJsonObject& script);
    QList<QJsonObject> requests() const;
    QList<QJsonObject> requestsTo(const QString& path) const;

  private:
    static QString hostOf(const QString& listener) {
        return listener.contains(QLatin1Char(':')) ? listener.section(QLatin1Char(':'), 0, 0)
                                                   : QStringLiteral("127.0.0.1");
    }
    MockBackendOptions options_;
    std::filesystem::path dir_;
    std::unique_ptr<testing_support::TestCa> ca_;
    std::unique_ptr<testing_support::TestCa> otherCa_;
    testing_support::Process process_;
    QList<int> httpsPorts_;
    QList<int> httpPorts_;
};

// Runs the event loop until `done` holds or the limit passes; false on the limit.
bool waitUntil(const std::function<bool()>& done, int limitMs = 20000);

// Runs the event loop until no request of the app's clients is left, so a reply that comes late
// cannot resume a step whose services the test is about to drop; false on the limit.
bool settleApiRequests(int limitMs = 20000);

}  // namespace brenlow::testing
