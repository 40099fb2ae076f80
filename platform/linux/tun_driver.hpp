#pragma once
// The driver library of this system: the kernel's tun driver behind /dev/net/tun. It carries the
// logger that adapter calls report driver messages to.

#include <mutex>

#include "platform/tun_device.hpp"

namespace platform {

class TunDriver final : public AdapterLibrary {
  public:
    void set_logger(AdapterLogger logger);
    // Calls the logger, if any, outside the lock so that it may log or replace itself.
    void log(int level, std::string_view message) const;

  private:
    mutable std::mutex mu_;
    std::shared_ptr<const AdapterLogger> logger_;
};

}  // namespace platform
