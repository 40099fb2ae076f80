/*
 * Runs a program through QProcess and hands its two outputs to the Events callbacks line by line.
 * start() connects the handlers before it launches, drain() cuts the arriving bytes into lines,
 * and the finished handler empties both buffers before it reports the exit code. A failed start
 * and the destructor disconnect the handlers first, so neither delivers events to an owner that
 * has given up on the child.
 */
#include "connection/tessel/core_child.hpp"

#include <QProcess>

#include "platform/child_lifetime.hpp"

namespace brenlow::connection {

namespace {

class SystemCoreChild final : public CoreChild {
  public:
    ~SystemCoreChild() override {
        // Must come before the kill: waitForFinished emits finished, which would call into the
        // owner's callbacks in the middle of the destruction.
        QObject::disconnect(&process_, nullptr, nullptr, nullptr);
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }

    ConnResult<qint64> start(const QString& program, const QStringList& args, const QString& workingFolder,
                             const QProcessEnvironment& extraEnv, Events events) override {
        events_ = std::move(events);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(extraEnv);
        process_.setProcessEnvironment(env);
        process_.setWorkingDirectory(workingFolder);
        process_.setProgram(program);
        process_.setArguments(args);
        // Runs in the child between fork and exec, where only async-signal-safe calls are allowed.
        process_.setChildProcessModifier([] { platform::end_with_parent(); });
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { drain(false); });
        QObject::connect(&process_, &QProcess::readyReadStandardError, [this] { drain(true); });
        QObject::connect(&process_, &QProcess::finished, [this](int code, QProcess::ExitStatus status) {
            // Output can still wait in the pipes when the process ends; it is read here so that
            // the exit comes after the last line.
            drain(false);
            drain(true);
            flush(outBuffer_, events_.stdoutLine);
            flush(errBuffer_, events_.stderrLine);
            if (events_.exited) events_.exited(status == QProcess::CrashExit ? -1 : code);
        });
        process_.start(QIODevice::ReadOnly);
        if (!process_.waitForStarted(10000)) {
            // A child that comes up after the 10 s must not report to a caller that was told of a
            // failure. If it is still there, the destructor kills it.
            QObject::disconnect(&process_, nullptr, nullptr, nullptr);
            return std::unexpected(ConnError::other(process_.errorString()));
        }
        return process_.processId();
    }

    void terminate() override { process_.terminate(); }
    void kill() override { process_.kill(); }
    bool running() const override { return process_.state() != QProcess::NotRunning; }

  private:
    void drain(bool err) {
        QByteArray& buffer = err ? errBuffer_ : outBuffer_;
        buffer += err ? process_.readAllStandardError() : process_.readAllStandardOutput();
        const auto& sink = err ? events_.stderrLine : events_.stdoutLine;
        qsizetype nl;
        // A read may end in mid-line: "ab\r\ncd" delivers "ab" and keeps "cd" for the next read.
        // Decoding whole lines also keeps a UTF-8 character split between two reads in one piece.
        while ((nl = buffer.indexOf('\n')) >= 0) {
            QByteArray line = buffer.left(nl);
            buffer.remove(0, nl + 1);
            if (line.endsWith('\r')) line.chop(1);
            if (sink) sink(QString::fromUtf8(line));
        }
    }
    // Delivers a last line that had no newline, as a crashing program may leave it.
    static void flush(QByteArray& buffer, const std::function<void(const QString&)>& sink) {
        if (!buffer.isEmpty() && sink) sink(QString::fromUtf8(buffer));
        buffer.clear();
    }

    QProcess process_;
    Events events_;
    QByteArray outBuffer_, errBuffer_;
};

}  // namespace

std::unique_ptr<CoreChild> systemCoreChild() { return std::make_unique<SystemCoreChild>(); }

}  // namespace brenlow::connection
