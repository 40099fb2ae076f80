/*
 * Times frames by wrapping QApplication's event delivery: notify() counts paint events and
 * measures the outermost update or expose delivery to a window. Paints arrive nested inside that
 * delivery, so a paint count that changed meanwhile makes it a frame, which is reported to the
 * handler. Paint counts by widget type add up separately.
 */
#include "frame_watch.hpp"

#include <QEvent>
#include <QWidget>

#include <cxxabi.h>

#include <cstdlib>
#include <ctime>
#include <typeinfo>

#include "app_bench_support.hpp"

namespace brenlow::appbench {

namespace {
double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
// The receiver's own C++ type (the meta-object names only classes with Q_OBJECT); a plain QWidget
// by the type of its parent, which is what tells a scroll area's viewport from a spacer.
QString paintedName(const QObject& o) {
    const auto typeName = [](const QObject& x) {
        int status = 0;
        // The demangled name is allocated with malloc, hence the free below, which accepts the
        // null of a failed call.
        char* name = abi::__cxa_demangle(typeid(x).name(), nullptr, nullptr, &status);
        QString out = QString::fromLatin1(status == 0 && name ? name : typeid(x).name());
        std::free(name);
        // Keeps what follows the last "::", so a::B becomes B.
        return out.section(QStringLiteral("::"), -1);
    };
    QString name = typeName(o);
    if (name == QLatin1String("QWidget") && o.parent()) name += QStringLiteral(" in ") + typeName(*o.parent());
    return name;
}
}  // namespace

FrameTimingApplication::FrameTimingApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool FrameTimingApplication::notify(QObject* receiver, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::Paint) {
        ++paints_;
        ++painted_[paintedName(*receiver)];
    }
    // An event delivered inside a frame belongs to that frame's time; depth_ keeps it from
    // counting as a second one.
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
