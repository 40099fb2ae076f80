#include "frame_watch.hpp"

#include <QEvent>

#include <ctime>
#include <QWidget>

#include "app_bench_support.hpp"

namespace brenlow::appbench {

namespace {
double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

FrameTimingApplication::FrameTimingApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool FrameTimingApplication::notify(QObject* receiver, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::Paint) {
        ++paints_;
        ++painted_[QString::fromLatin1(receiver->metaObject()->className())];
    }
    const bool frame = depth_ == 0 && (type == QEvent::UpdateRequest || type == QEvent::Expose) &&
                       (receiver->isWindowType() ||
                        (receiver->isWidgetType() && static_cast<QWidget*>(receiver)->isWindow()));
    if (!frame) return QApplication::notify(receiver, event);
    ++depth_;
    const int paintsBefore = paints_;
    const double start = monotonicSeconds(), cpuStart = threadCpuSeconds();
    const bool handled = QApplication::notify(receiver, event);
    const double end = monotonicSeconds(), cpu = threadCpuSeconds() - cpuStart;
    --depth_;
    if (paints_ != paintsBefore) {
        ++frames_;
        if (onFrame_) onFrame_(end, (end - start) * 1000.0, cpu * 1000.0);
    }
    return handled;
}

}  // namespace brenlow::appbench
