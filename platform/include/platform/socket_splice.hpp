#pragma once
// Moving bytes from one connected socket to another inside the kernel, through a pipe that
// holds them on the way, so that a relay copies nothing through the process. Systems without
// such a path report Unsupported and the caller copies as usual.

#include <cstddef>
#include <optional>

namespace platform {

struct SpliceStep {
    enum class Kind {
        Moved,        // `bytes` moved (never 0)
        WouldBlock,   // the source has nothing, or the sink no room, right now
        End,          // the source ended its sending side (fill only)
        Unsupported,  // this pair of descriptors cannot be spliced: copy instead
        Failed,       // `error` is the errno of the failure
    };
    Kind kind = Kind::Failed;
    std::size_t bytes = 0;
    int error = 0;
};

class SplicePipe {
  public:
    // What a pipe is asked to hold (the system may give less); a fill asks for at most this.
    static constexpr std::size_t kPreferredBytes = 256 * 1024;

    // A new pipe, or nothing when the system has none or is out of descriptors.
    static std::optional<SplicePipe> open();

    SplicePipe(SplicePipe&& o) noexcept;
    SplicePipe& operator=(SplicePipe&& o) noexcept;
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;
    ~SplicePipe();

    // Bytes taken from a source and not yet handed to a sink.
    std::size_t held() const { return held_; }
    // At most `max` bytes from the socket `from` into the pipe; never blocks.
    SpliceStep fill(int from, std::size_t max);
    // As much of what the pipe holds as the socket `to` takes; never blocks. A sink whose peer
    // is gone fails with EPIPE and raises no signal.
    SpliceStep drain(int to);
    // Takes back at most `max` held bytes into `into`, for a sink that cannot be spliced to.
    std::size_t take(void* into, std::size_t max);

  private:
    SplicePipe(int read_end, int write_end) : read_(read_end), write_(write_end) {}
    void close();

    int read_ = -1;
    int write_ = -1;
    std::size_t held_ = 0;
};

}  // namespace platform
