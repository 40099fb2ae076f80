#pragma once
// The last reason of an event, replaced whole by its recorder and copied whole by a reader,
// each under the slot's own lock.

#include <mutex>
#include <string>
#include <string_view>

namespace tessel::runtime {

class TextSlot {
  public:
    void set(std::string_view text) {
        std::lock_guard lock(mu_);
        text_.assign(text);
    }
    std::string get() const {
        std::lock_guard lock(mu_);
        return text_;
    }

  private:
    mutable std::mutex mu_;
    std::string text_;
};

}  // namespace tessel::runtime
