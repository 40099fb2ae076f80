#pragma once
// The blue glow behind the shell that follows the connection: its level per status, the pulse
// while a connect or disconnect runs, and the clock that drives the pulse.
#include <QObject>
#include <QVariantAnimation>

#include "foundation/node_model.hpp"

namespace brenlow::shell::root {

double glowLevelFor(foundation::ConnectionStatus status);
double pulseAmplitudeFor(foundation::ConnectionStatus status);
int pulsePeriodMsFor(foundation::ConnectionStatus status);
// The glow's opacity for a level, the pulse clock's value (0..1) and the amplitude.
double glowOpacity(double level, double pulseValue, double amplitude);
// Below this the glow layer draws nothing.
inline constexpr double kGlowVisibleLevel = 0.001;

// Runs from 0 to 1 over its period and repeats while running; stopping keeps the value, and a
// later start goes on from it.
class PulseClock : public QObject {
    Q_OBJECT
  public:
    explicit PulseClock(int periodMs, QObject* parent = nullptr);

    int periodMs() const { return periodMs_; }
    void setPeriodMs(int periodMs);
    bool running() const { return anim_.state() == QAbstractAnimation::Running; }
    double value() const { return value_; }
    void startRepeating();
    void stop();

  signals:
    void ticked(double value);

  private:
    QVariantAnimation anim_;
    int periodMs_;
    double value_ = 0;
};

// Adjusts the pulse clock to a status: its period, and running only while connecting or
// disconnecting.
void syncBackgroundAnimation(PulseClock& clock, foundation::ConnectionStatus status);

}  // namespace brenlow::shell::root
