#pragma once
// A CommandRunner for controller tests: scripted answers for the command lines a test names
// (matched by program and leading arguments, the newest script first), every other line passed
// to a fallback runner (the system's, on scratch state) or refused. Answers can be a reply, a
// failure, the runner's own time-out, or a hang that holds the pool thread until released, for
// the limits the controllers keep on their clock. Calls are recorded with their limits.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QThreadPool>

#include "platform/app_commands.hpp"

namespace brenlow::test_support {

class ScriptedCommandRunner final : public platform::CommandRunner {
  public:
    struct Call {
        std::string program;
        std::vector<std::string> args;
        std::chrono::milliseconds limit{0};
        std::string line() const {
            std::string l = program;
            for (const auto& a : args)
                l += " " + a;
            return l;
        }
    };
    using Answer = std::function<tessel::Result<platform::CommandOutput>(const Call&)>;

    explicit ScriptedCommandRunner(platform::CommandRunner* fallback = nullptr) : fallback_(fallback) {}
    ~ScriptedCommandRunner() override {
        release();
        // Runs still on pool threads use this runner.
        QThreadPool::globalInstance()->waitForDone();
    }

    // `times` answers (-1: every matching call) for lines starting with program and `prefix`.
    void on(std::string program, std::vector<std::string> prefix, Answer answer, int times = -1) {
        std::lock_guard l(mutex_);
        scripts_.insert(scripts_.begin(),
                        Script{std::move(program), std::move(prefix), std::move(answer), times});
    }

    static Answer reply(int exitCode, std::string out, std::string err = {}) {
        return [=](const Call&) {
            platform::CommandOutput o;
            o.exit_code = exitCode;
            o.out.assign(out.begin(), out.end());
            o.err.assign(err.begin(), err.end());
            return tessel::Result<platform::CommandOutput>(std::move(o));
        };
    }
    static Answer failure(std::string text) {
        return [=](const Call&) -> tessel::Result<platform::CommandOutput> {
            return tessel::fail(tessel::IoError::other(text));
        };
    }
    // What the system runner answers when the limit passes.
    static Answer timeout() {
        return [](const Call& c) -> tessel::Result<platform::CommandOutput> {
            return tessel::fail(tessel::ErrorKind::TimedOut,
                                c.program + " timed out after " + std::to_string(c.limit.count()) + " ms");
        };
    }
    // Blocks until release(), then answers as the runner's time-out.
    Answer hang() {
        return [this](const Call& c) -> tessel::Result<platform::CommandOutput> {
            std::unique_lock l(mutex_);
            ++hanging_;
            released_.wait(l, [this] { return isReleased_; });
            --hanging_;
            l.unlock();
            return timeout()(c);
        };
    }
    void release() {
        std::lock_guard l(mutex_);
        isReleased_ = true;
        released_.notify_all();
    }
    int hanging() const {
        std::lock_guard l(mutex_);
        return hanging_;
    }

    std::vector<Call> calls() const {
        std::lock_guard l(mutex_);
        return calls_;
    }
    // Calls whose line contains `text`.
    std::vector<Call> callsWith(const std::string& text) const {
        std::vector<Call> out;
        for (auto& c : calls())
            if (c.line().find(text) != std::string::npos) out.push_back(c);
        return out;
    }

    tessel::Result<platform::CommandOutput> run(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds limit) override {
        Call call{program, args, limit};
        Answer answer;
        {
            std::lock_guard l(mutex_);
            calls_.push_back(call);
            for (auto& s : scripts_) {
                if (s.times == 0 || s.program != program || s.prefix.size() > args.size() ||
                    !std::equal(s.prefix.begin(), s.prefix.end(), args.begin()))
                    continue;
                if (s.times > 0) --s.times;
                answer = s.answer;
                break;
            }
        }
        if (answer) return answer(call);
        if (fallback_) return fallback_->run(program, args, limit);
        return reply(1, {}, "unscripted: " + call.line() + "\n")(call);
    }

  private:
    struct Script {
        std::string program;
        std::vector<std::string> prefix;
        Answer answer;
        int times;
    };
    platform::CommandRunner* fallback_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool isReleased_ = false;
    int hanging_ = 0;
    std::vector<Script> scripts_;
    std::vector<Call> calls_;
};

}  // namespace brenlow::test_support
