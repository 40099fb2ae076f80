/*
 * Runs SystemProxyControl with its registry file and ProgramData folder redirected into a
 * temporary directory and its probe aimed at a proxy on the loopback address. Commands pass
 * through a scripted runner that a test can hold, and tasks finish while await processes Qt
 * events. The environment has to be redirected before the runner and the control are built, which
 * the member order ensures. TearDown drains the outstanding work before any member is destroyed.
 */
#pragma once
// What the system proxy tests share: scratch registry and WinHTTP state for the system's own
// command forms, a scripted runner in front of them, a manual clock, and a local proxy that
// answers the CONNECT probe.
#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "connection/system_proxy/system_proxy_control.hpp"
#include "foundation/clock.hpp"
#include "foundation/log_service.hpp"
#include "platform/registry.hpp"
#include "testing/qt_gtest.hpp"
#include "testing/scripted_command_runner.hpp"

namespace brenlow::connection {

// Sets an environment variable for the scope of a test.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const QString& value) : name_(name) {
        // Copied into a string because the pointer from getenv may not survive the setenv that
        // follows. An unset variable leaves old_ empty, so the destructor removes it instead of
        // setting it to an empty text.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.toUtf8().constData(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive this object; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

// Answers every CONNECT with the given status line.
class FakeLocalProxy {
  public:
    explicit FakeLocalProxy(QByteArray statusLine = "HTTP/1.1 200 Connection established") {
        // Port 0 lets the system pick a free port, which port() then reports.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this, statusLine] {
            // One signal can stand for several waiting connections, so they are taken until none
            // is left.
            while (auto* s = server_.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [s, statusLine] {
                    request += s->readAll();
                    s->write(statusLine + "\r\n\r\n");
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }
    // Shared by all instances and appended to across connections; ProxyFixture clears it so that
    // one test does not see another's bytes.
    static inline QByteArray request;

  private:
    QTcpServer server_;
};

class ProxyFixture : public ::testing::Test {
  protected:
    ProxyFixture()
        : registryEnv_("BRENLOW_REGISTRY_FILE", dir_.filePath(QStringLiteral("registry.json"))),
          programDataEnv_("PROGRAMDATA", dir_.filePath(QStringLiteral("ProgramData"))),
          system_(platform::system_command_runner()),
          runner_(system_.get()),
          log_(clock_, [](const QString&) {}, {}),
          chain_(log_) {
        // Room for a held command beside the ones that go on.
        QThreadPool::globalInstance()->setMaxThreadCount(
            std::max(8, QThreadPool::globalInstance()->maxThreadCount()));
        FakeLocalProxy::request.clear();
    }

    // Uses no members, so control_ can call it while the fixture is still being constructed.
    LocalProxyProbeSettings probeAt(quint16 port) {
        LocalProxyProbeSettings p;
        p.proxyPort = port;
        return p;
    }
    // Late completions of held commands land while everything they touch still exists.
    void TearDown() override {
        runner_.release();
        // A delivered completion may start another command or timer, so one pass is not enough.
        // The rounds move the manual clock on by 100 × 60 s in total.
        for (int i = 0; i < 100; ++i) {
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::processEvents();
            clock_.advance(60000);
        }
    }

    template <class T>
    T await(foundation::Task<T> task, int ms = 20000) {
        // The limit is real time, not the manual clock. On a time-out the test is marked failed
        // and a default T is returned, since an unfinished task has no result to read.
        EXPECT_TRUE(QTest::qWaitFor([&] { return task.done(); }, ms));
        return task.done() ? task.result() : T{};
    }
    void await(foundation::Task<void> task, int ms = 20000) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return task.done(); }, ms));
    }

    std::unique_ptr<platform::Registry> registry() {
        return platform::open_registry(dir_.filePath(QStringLiteral("registry.json")).toStdString());
    }
    // A failed read fails the test; nullopt without a failure means the read worked but gave no
    // value.
    std::optional<platform::RegistryValue> value(const QString& name) {
        auto v = registry()->read(kKey, name.toStdString());
        EXPECT_TRUE(v);
        return v ? *v : std::nullopt;
    }
    // ASSERT_TRUE leaves only this function, so the test body goes on after a failed write.
    void put(const char* name, platform::RegistryValue v) { ASSERT_TRUE(registry()->write(kKey, name, v)); }

    // The messages logged with `tag` that contain `text`.
    int logged(const QString& tag, const QString& text) {
        int n = 0;
        for (const auto& e : log_.snapshot())
            if (e.tag == tag && e.message.contains(text)) n += e.repeatCount;
        return n;
    }
    QString logText() {
        QString all;
        for (const auto& e : log_.snapshot())
            all += e.tag + ": " + e.message + "\n";
        return all;
    }

    static constexpr const char* kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

    // Members are built in this order: the directory, then the variables that use its path, then
    // what runs under them. Destruction is the reverse, so control_ goes before everything it
    // refers to. proxy_ must precede control_, whose probe needs the port it listens on.
    QTemporaryDir dir_;
    ScopedEnv registryEnv_;
    ScopedEnv programDataEnv_;
    std::unique_ptr<platform::CommandRunner> system_;
    test_support::ScriptedCommandRunner runner_;
    foundation::ManualClock clock_;
    foundation::LogService log_;
    ProxyOperationChain chain_;
    FakeLocalProxy proxy_;
    SystemProxyControl control_{runner_, clock_, log_, chain_, probeAt(proxy_.port())};
};

// Lets EXPECT_TRUE print the error text instead of just false.
inline ::testing::AssertionResult succeeded(const ConnResult<>& r) {
    if (r) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.error().text.toStdString();
}

// reg query's answer for one value.
inline std::string regQueryOutput(const std::string& name, const std::string& type, const std::string& data) {
    // Four spaces indent the line and separate its columns, as in "    ProxyEnable    REG_DWORD
    // 0x1".
    return "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n    " +
           name + "    " + type + "    " + data + "\r\n\r\n";
}

}  // namespace brenlow::connection
