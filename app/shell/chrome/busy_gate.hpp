#pragma once
// Holds a screen back behind an indicator while something loads, and keeps the indicator up for
// at least a minimum time once it has appeared, so a quick load does not flash it.
#include <functional>
#include <optional>

#include "foundation/clock.hpp"

namespace brenlow::shell::chrome {

class BusyGate {
  public:
    // `changed` runs whenever `visible()` flips.
    BusyGate(foundation::Clock& clock, bool busy, qint64 minimumDisplayMs, std::function<void(bool)> changed);
    ~BusyGate();
    BusyGate(const BusyGate&) = delete;
    BusyGate& operator=(const BusyGate&) = delete;

    void setBusy(bool busy);
    bool busy() const { return busy_; }
    // The indicator is shown (else the content).
    bool visible() const { return visible_; }
    bool hidePending() const { return hideTimer_.active(); }

  private:
    void setVisible(bool v);
    foundation::Clock& clock_;
    qint64 minimumMs_;
    std::function<void(bool)> changed_;
    bool busy_;
    bool visible_;
    std::optional<qint64> shownAt_;
    foundation::TimerHandle hideTimer_;
};

// Where the floating bottom bar and its selection pill sit for an area `areaWidth` wide.
struct NavBarGeometry {
    double barWidth;
    double itemWidth;
    double pillWidth;
    double pillLeft;  // from the bar's left edge
    int selected;
};
NavBarGeometry navBarGeometry(double areaWidth, int labelCount, int index);

}  // namespace brenlow::shell::chrome
