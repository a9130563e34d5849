#pragma once

#include "host/HostEngineServices.h"

namespace host {

class CursorChannel;
class InputInjector;
class ViewerMicSink;

// What the engine starts and ends as viewers come and go, carried out by the cursor channel,
// the input injector and the microphone sink. A part that is absent is skipped.
class HostViewerServices final : public ViewerServices {
public:
    HostViewerServices(CursorChannel* cursor, InputInjector* input, ViewerMicSink* mic)
        : cursor_(cursor), input_(input), mic_(mic) {}

    void resetCursorCache() override;
    void startCursorPoll() override;
    void stopCursorPoll() override;
    void releaseAllInputs() override;
    void stopMicSink() override;

private:
    CursorChannel* const cursor_;
    InputInjector* const input_;
    ViewerMicSink* const mic_;
};

}  // namespace host
