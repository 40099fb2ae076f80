#pragma once
// The send side of a running UoT flow, shared by both lanes: each pass waits for the first of
// the flush tick (only while the batch holds packets), the receive task's end and the next
// datagram within the idle limit. Events already pending are taken in a rotating order, so
// none has priority.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tessel/udp/flow.hpp"
#include "tessel/udp/speed_observation.hpp"
#include "tessel/udp/uot_lanes.hpp"

namespace tessel::udp {

enum class UotEndReason { SendIdleOrClosed, RecvDone, RecvErr, RecvTaskLost, FlushErr, SendErr };

// "send_idle_or_closed", "recv_done", ...
std::string_view uot_end_reason_text(UotEndReason reason);

struct UotSendEnd {
    UotEndReason reason;
    std::optional<UotError> error;
};

struct UotSendLane {
    const char* tag;        // "[UDP-UoT]" or "[UDP-Ovra2-UoT]"
    const char* lost_text;  // the error of a receive task that ended without saying how
    bool flush_stream;      // the ovra2 carrier is flushed after each batch write
    bool observe;           // the ovra2 lane's progress lines
};

class UotSendLoop {
  public:
    struct Inputs {
        UotSendLane lane;
        FlowReceiver* flow;
        UotWriteHalf* write;
        UotCompletion::Receiver* done;
        const std::vector<std::uint8_t>* packet_addr;
        std::string hash;
        UotFlowStats* stats;
        UotRecvShared* shared;
        UotTimings timings;
        bool observed = false;
    };
    explicit UotSendLoop(Inputs in);

    boost::asio::awaitable<UotSendEnd> run();

  private:
    void skip_passed_ticks();
    boost::asio::awaitable<void> take_flow();
    boost::asio::awaitable<void> take_done();
    boost::asio::awaitable<Status> flush();
    boost::asio::awaitable<std::optional<UotSendEnd>> on_payload(Payload payload);
    boost::asio::awaitable<UotSendEnd> on_done();

    Inputs in_;
    UotBatch batch_;
    std::chrono::steady_clock::time_point next_tick_;
    ProgressThreshold outbound_;
    unsigned rotation_ = 0;
    // What a wait took while another event won the race: kept for the next turn.
    std::optional<Payload> pending_;
    bool flow_closed_ = false;
    std::optional<std::optional<Status>> done_value_;
};

}  // namespace tessel::udp
