#pragma once
// Stops the app's frame production while the window is hidden or minimised. Every animation of
// the user interface (QVariantAnimation, QPropertyAnimation, ...) is advanced by Qt's animation
// driver; FrameDriver is that driver with a pause: while paused it stops ticking and its time
// stands still, so no animation moves, no animation timer runs and nothing asks for a repaint.
// On resume the animations go on from where they stood.
#include <QAnimationDriver>
#include <QBasicTimer>
#include <QElapsedTimer>
#include <functional>

namespace brenlow::shell::tray {

class FrameDriver final : public QAnimationDriver {
  public:
    explicit FrameDriver(QObject* parent = nullptr);
    ~FrameDriver() override;

    void pause();
    void resume();
    bool paused() const { return paused_; }
    // Whether the driver's tick timer runs (some animation is active and frames are not paused).
    bool ticking() const { return timer_.isActive(); }

    qint64 elapsed() const override;

  protected:
    void start() override;
    void stop() override;
    void timerEvent(QTimerEvent* event) override;

  private:
    QBasicTimer timer_;
    QElapsedTimer clock_;
    qint64 startedAtMs_ = 0;
    qint64 pausedTotalMs_ = 0;
    qint64 pausedAtMs_ = 0;
    bool paused_ = false;
};

// The frame gate of the whole run: pauses and resumes frame production; repeated pauses or
// resumes do nothing. `takeFrames` and `giveFramesBack` are what the engine does (the frame
// driver's pause and resume); `requestFrame` asks for a new frame after a resume.
class RenderPause {
  public:
    struct Engine {
        std::function<void()> takeFrames;
        std::function<void()> giveFramesBack;
        std::function<void()> requestFrame;
    };
    explicit RenderPause(Engine engine);
    // The app's frame driver, installed for this thread.
    static Engine driverEngine(FrameDriver& driver, std::function<void()> requestFrame);

    void pauseFrames();
    void resumeFrames();
    bool paused() const { return paused_; }

  private:
    Engine engine_;
    bool paused_ = false;
};

}  // namespace brenlow::shell::tray
