#include "shell/tray/render_pause.hpp"

#include <QTimerEvent>

namespace brenlow::shell::tray {

namespace {
// The default driver's rate: one tick per 16 ms.
constexpr int kFrameIntervalMs = 16;
}  // namespace

FrameDriver::FrameDriver(QObject* parent) : QAnimationDriver(parent) { clock_.start(); }

FrameDriver::~FrameDriver() {
    if (isRunning()) stop();
}

qint64 FrameDriver::elapsed() const {
    // Time since start() as the animations see it: the paused spans are cut out.
    if (!isRunning()) return 0;
    return (paused_ ? pausedAtMs_ : clock_.elapsed()) - startedAtMs_ - pausedTotalMs_;
}

void FrameDriver::start() {
    // The animation system adds this driver's time to where it stood at the start: begin at 0.
    startedAtMs_ = clock_.elapsed();
    pausedTotalMs_ = 0;
    if (paused_) pausedAtMs_ = startedAtMs_;
    QAnimationDriver::start();
    if (!paused_) timer_.start(kFrameIntervalMs, Qt::PreciseTimer, this);
}

void FrameDriver::stop() {
    timer_.stop();
    QAnimationDriver::stop();
}

void FrameDriver::timerEvent(QTimerEvent* event) {
    if (event->timerId() == timer_.timerId() && !paused_) advance();
}

void FrameDriver::pause() {
    if (paused_) return;
    pausedAtMs_ = clock_.elapsed();
    paused_ = true;
    timer_.stop();
}

void FrameDriver::resume() {
    if (!paused_) return;
    pausedTotalMs_ += clock_.elapsed() - pausedAtMs_;
    paused_ = false;
    if (isRunning()) timer_.start(kFrameIntervalMs, Qt::PreciseTimer, this);
}

RenderPause::RenderPause(Engine engine) : engine_(std::move(engine)) {}

RenderPause::Engine RenderPause::driverEngine(FrameDriver& driver, std::function<void()> requestFrame) {
    return Engine{[&driver] { driver.pause(); }, [&driver] { driver.resume(); }, std::move(requestFrame)};
}

void RenderPause::pauseFrames() {
    if (paused_) return;
    paused_ = true;
    if (engine_.takeFrames) engine_.takeFrames();
}

void RenderPause::resumeFrames() {
    if (!paused_) return;
    paused_ = false;
    if (engine_.giveFramesBack) engine_.giveFramesBack();
    if (engine_.requestFrame) engine_.requestFrame();
}

}  // namespace brenlow::shell::tray
