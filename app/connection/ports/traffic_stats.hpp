#pragma once
// The figures the home screen shows while connected: speeds and totals from tessel's counters
// every 2 s, and tessel's memory from the full analysis.

#include <QtGlobal>

namespace brenlow::connection {

struct TrafficStats {
    qint64 rxBytes = 0;
    qint64 txBytes = 0;
    double dlMbps = 0;
    double ulMbps = 0;
    double peakDlMbps = 0;
    double peakUlMbps = 0;
    qint64 conns = 0;
    bool operator==(const TrafficStats&) const = default;
};

struct MemoryFigures {
    double footprintMb = 0;
    double peakMb = 0;
    double availMb = 0;
    bool operator==(const MemoryFigures&) const = default;
};

}  // namespace brenlow::connection
