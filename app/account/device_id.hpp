#pragma once
// The device identifier every sign-in and registration sends: 64 lower-case hex digits, kept in
// the preferences once made. It comes from the machine's own identifier where the system has one,
// else from secure random bytes.
#include <QString>
#include <optional>

#include "foundation/log_service.hpp"
#include "foundation/preference_store.hpp"
#include "foundation/task.hpp"
#include "platform/app_commands.hpp"

namespace brenlow::account {

// The identifier derived from the output of `reg query HKLM\SOFTWARE\Microsoft\Cryptography /v
// MachineGuid`: SHA-256 of "windows:" and the GUID, or nothing when the output holds none.
std::optional<QString> deviceIdFromRegOutput(int exitCode, const QByteArray& out, const QByteArray& err);

class DeviceIdService {
  public:
    DeviceIdService(foundation::PreferenceStore& prefs, foundation::LogService& log, platform::CommandRunner& runner)
        : prefs_(prefs), log_(log), runner_(runner) {}
    foundation::Task<QString> deviceId();

  private:
    foundation::Task<std::optional<QString>> readPlatformDeviceId();
    foundation::PreferenceStore& prefs_;
    foundation::LogService& log_;
    platform::CommandRunner& runner_;
};

}  // namespace brenlow::account
