// A nearby message as any device of the same session may send it, into the session handler's
// reader: unarchive, check the parts, update the peer table, decode the thumbnail.

#include "dev/InProcessAir.h"
#include "exchange/RollSessionHandler.h"
#include "ns/Log.h"
#include "ns/RunLoop.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto air = dev::InProcessAir::create();
    static auto handler = [] {
        ns::setLogHandler([](std::string_view) {});
        return RollSessionHandler::create(
            [](const std::string& sessionID) { return air->createSession(sessionID, "fuzz"); });
    }();
    handler->receiveData(ns::Data(data, size), "123456789");
    // A long message is read on a queue of its own and handled back on this thread.
    while (handler->isReadingMessages())
        ns::RunLoop::main()->runModeForRealSeconds(ns::RunLoopDefaultMode, 0.01);
    handler->availablePeers().clear();
    handler->waitingForConnectionPeerIDs().clear();
    return 0;
}
