#pragma once

#include <functional>

#include "stream/StreamPacketsFromHost.h"
#include "stream/StreamPacketsFromViewer.h"

namespace host {

// Statistics of the datagram server since the last snapshot, for the engine's statistics line.
struct DatagramDiagSnapshot {
    int maxLossPermille = 0;     // worst shard loss any session reported
    int maxBurst = 0;            // longest loss run any session reported
    int fecOverheadPercent = 0;  // parity shards per data shard sent, in percent
    int nackCount = 0;           // retransmission requests from known sessions
    double maxPacedMs = 0;       // longest pacing window of a video frame
    int maxQueueDepth = 0;       // most video frames waiting to be sent
    int sessionCount = 0;
    int oversizeFramesDropped = 0;  // frames too large to travel as datagrams
    int sendBufferBytes = 0;        // socket buffers as the kernel granted them
    int receiveBufferBytes = 0;
};

// The engine sets the datagram server's pacing, reads its statistics and hands it the viewers'
// punch requests through this; the server lies above the engine, so the engine owns the
// interface and the server implements it.
class DatagramServerControl {
public:
    virtual ~DatagramServerControl() = default;

    // kbps is kept in 500 … 40000, fps in 15 … 120; isLan follows the full-colour mode.
    virtual void setPacing(int bitrateKbps, int fps, bool isLan) = 0;
    // Returns the statistics and starts new counters.
    virtual DatagramDiagSnapshot consumeDiagSnapshot() = 0;
    // Returns at once. Tells the viewer, through `completion` on a thread of the server, where to
    // send its hellos (the reply's session id is the request's), then opens the way towards the
    // request's endpoints: its own address and ports, and its further endpoints.
    virtual void punch(const stream::PunchRequest& request,
                       std::function<void(const stream::PunchReply& reply)> completion) = 0;
};

}  // namespace host
