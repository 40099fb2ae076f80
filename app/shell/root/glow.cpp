/*
 * Maps a connection status to the glow's level, pulse strength and period, and runs the clock
 * whose 0..1 value glowOpacity turns into a sine swing around the level. syncBackgroundAnimation
 * sets the clock's period from the status before it runs or pauses the clock. PulseClock keeps its
 * own copy of the last value, so that a pause or a new period does not make the pulse jump.
 */
#include "shell/root/glow.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brenlow::shell::root {

using foundation::ConnectionStatus;

namespace {
bool inTransition(ConnectionStatus s) {
    return s == ConnectionStatus::connecting || s == ConnectionStatus::disconnecting;
}
}  // namespace

double glowLevelFor(ConnectionStatus status) {
    if (inTransition(status)) return 0.1;
    if (status == ConnectionStatus::connected) return 0.075;
    return 0;
}

double pulseAmplitudeFor(ConnectionStatus status) { return inTransition(status) ? 0.025 : 0; }

int pulsePeriodMsFor(ConnectionStatus status) {
    if (inTransition(status)) return 8000;
    if (status == ConnectionStatus::connected) return 14000;
    return 12000;
}

double glowOpacity(double level, double pulseValue, double amplitude) {
    // While connecting, the level 0.1 and amplitude 0.025 swing between 0.075 and 0.125; a pulse
    // value of 0.25 gives the peak.
    return std::clamp(level + std::sin(2 * std::numbers::pi * pulseValue) * amplitude, 0.0, 1.0);
}

PulseClock::PulseClock(int periodMs, QObject* parent) : QObject(parent), periodMs_(periodMs) {
    anim_.setStartValue(0.0);
    anim_.setEndValue(1.0);
    anim_.setDuration(periodMs_);
    anim_.setLoopCount(-1);
    connect(&anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        value_ = v.toDouble();
        emit ticked(value_);
    });
}

void PulseClock::setPeriodMs(int periodMs) {
    if (periodMs == periodMs_) return;
    periodMs_ = periodMs;
    // Saved first, because setDuration can emit valueChanged and overwrite value_. At 0.25, going
    // from 12000 to 8000 ms moves the time from 3000 to 2000 ms.
    const double keep = value_;
    anim_.setDuration(periodMs_);
    if (anim_.state() != QAbstractAnimation::Stopped) anim_.setCurrentTime(qRound(keep * periodMs_));
}

void PulseClock::startRepeating() {
    if (running()) return;
    // start() rewinds to 0 and so changes value_; the saved value restores the position.
    const double from = value_;
    if (anim_.state() == QAbstractAnimation::Paused) {
        anim_.resume();
        return;
    }
    anim_.start();
    anim_.setCurrentTime(qRound(from * periodMs_));
}

void PulseClock::stop() {
    // Where it is: a paused animation keeps its time for the next start.
    if (running()) anim_.pause();
}

void syncBackgroundAnimation(PulseClock& clock, ConnectionStatus status) {
    clock.setPeriodMs(pulsePeriodMsFor(status));
    if (pulseAmplitudeFor(status) > 0)
        clock.startRepeating();
    else
        clock.stop();
}

}  // namespace brenlow::shell::root

#include "moc_glow.cpp"
