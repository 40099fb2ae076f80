#pragma once
// The benchmarks' application object: a QApplication that times every frame it delivers. A frame
// is the delivery of an expose or update request to a top-level window that painted at least one
// widget; its time runs from the delivery's start to its end (painting and the backing store's
// flush). Nothing of the app is changed: the programs build it in place of main's QApplication.
#include <QApplication>

#include <QMap>
#include <QString>

#include <functional>
#include <utility>

namespace brenlow::appbench {

class FrameTimingApplication : public QApplication {
  public:
    FrameTimingApplication(int& argc, char** argv);

    // Called after each frame with its end (CLOCK_MONOTONIC seconds), its duration in ms and the
    // CPU time the thread spent in it, in ms (far below the duration: the thread waited for a core).
    void onFrame(std::function<void(double endSeconds, double ms, double cpuMs)> handler) {
        onFrame_ = std::move(handler);
    }
    long frames() const { return frames_; }
    // The widgets painted since the last call, by type with their paint counts.
    QMap<QString, int> takePainted() { return std::exchange(painted_, {}); }

    bool notify(QObject* receiver, QEvent* event) override;

  private:
    std::function<void(double, double, double)> onFrame_;
    long frames_ = 0;
    QMap<QString, int> painted_;
    int depth_ = 0;
    int paints_ = 0;
};

}  // namespace brenlow::appbench
