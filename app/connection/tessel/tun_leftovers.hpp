#pragma once
// What a TUN run of tessel changed on the system and has not undone yet (its routes, firewall
// rule and resolver setting), undone by the app when that tessel can no longer do it itself:
// after the app's child ended during a TUN run, and at the app's start after a run that never
// ended. It is tessel's own undo over tessel's own change record, so nothing that existed before
// the run or belongs to another program is touched, and a record that a running tessel (the
// service's) still holds is left alone.

#include <QString>

#include <filesystem>
#include <memory>

#include "foundation/log_service.hpp"
#include "foundation/task.hpp"

namespace brenlow::connection {

class TunLeftovers {
  public:
    enum class Occasion { coreEnded, appStart };
    virtual ~TunLeftovers() = default;
    // Logs what it found and what it undid; never fails.
    virtual foundation::Task<void> undo(Occasion occasion) = 0;
};

// Over the platform's system and the record at `record` (tessel's, by default).
std::unique_ptr<TunLeftovers> systemTunLeftovers(foundation::LogService& log);
std::unique_ptr<TunLeftovers> systemTunLeftovers(foundation::LogService& log, std::filesystem::path record);

}  // namespace brenlow::connection
