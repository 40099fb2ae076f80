#pragma once
// Copies the lines of tessel's log ring that tell about dials, egress and pipeline changes into
// the app log under "CoreDiag". tessel hands out each line once, so repeated polls copy nothing
// twice.

#include <QString>

#include <optional>

#include "connection/tessel/control_api.hpp"
#include "foundation/log_service.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

class CoreLogTail {
  public:
    CoreLogTail(ControlApi& api, foundation::LogService& log) : api_(api), log_(log) {}

    foundation::Task<void> pollDesktopCoreLogs();

  private:
    ControlApi& api_;
    foundation::LogService& log_;
};

// The line as copied (time and level fields removed), or none when the filter drops it.
std::optional<QString> coreDiagLine(const QString& line);
bool coreDiagIsWarning(const QString& copied);

}  // namespace brenlow::connection
