#pragma once

#include "ns/Data.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace cg {
class Image;
}

// Decodes downloaded pictures for the kit's views and the image store. A picture from a server can
// claim any size its file can describe, so each one is decoded away from the main thread, one at a
// time, reduced while it is read to the pixels it is shown at, and counted against one budget for
// every picture decoded here that is still held: a picture that would go past it is not kept.
//
// The bodies on their way to the decoder are bounded too: a picture's load asks for room first
// (waitForRoom) and holds it from the first byte it reads until its decode ended, so however many
// pictures a screen asks for at once, only a few bodies are downloaded, read or queued together.
class QVPictureDecoder {
public:
    // Every decoded picture still held, together (four bytes a pixel).
    static constexpr uint64_t kMaxHeldBytes = 96ull * 1024 * 1024;
    // The longest bodies of every picture load that has room, together: each load counts its cap.
    static constexpr uint64_t kMaxBodyBytesOnTheirWay = 32ull * 1024 * 1024;
    // The box for a picture whose shown size is not known: no screen of a device is larger.
    static constexpr uint32_t kDefaultMaxPixelSide = 2048;

    struct Box {
        uint32_t pixelWidth { kDefaultMaxPixelSide };
        uint32_t pixelHeight { kDefaultMaxPixelSide };
    };
    // The pixels of `points` on a screen of `scale`, within the default box; an empty size is the
    // default box.
    static Box boxForPoints(double width, double height, double scale);

    // Decodes `data` within `box` at `scale` on the decoding thread and calls `completion` once, on
    // the main queue: with the picture, or with nothing when the data is no picture or the budget
    // has no room for it.
    using Completion = std::function<void(std::shared_ptr<cg::Image>)>;
    static void decode(ns::Data, Box, double scale, Completion);

    // Why a decode brought no picture: a body that is no picture is not worth keeping, while one
    // that found the budget full may be decoded again later.
    enum class Verdict { Picture, NotAPicture, NoRoom };
    using JudgedCompletion = std::function<void(std::shared_ptr<cg::Image>, Verdict)>;
    static void decodeJudged(ns::Data, Box, double scale, JudgedCompletion);

    // Room for one body of at most `maximumLength` bytes on its way to the decoder; the room is
    // given back when the last copy of the handle goes. While it is held the load counts as under way.
    using Room = std::shared_ptr<void>;
    // Calls `start` with the room, at once when there is some, else on the main queue as soon as
    // loads that had room ended (in the order asked). A load waiting for room is under way for
    // whoever waits for the network.
    static void waitForRoom(uint64_t maximumLength, std::function<void(Room)> start);
    // The caps of the loads that have room now.
    static uint64_t bodyBytesOnTheirWay();
    // Forgets the room given and the loads waiting for it: a test's views and loads that its end
    // left unanswered give nothing back to the next test.
    static void resetRoomsForTesting();

    // What the pictures decoded here and still held take.
    static uint64_t heldBytes();

    // Called on the decoding thread as each decode starts (tests check where decoding runs).
    static void setDecodeObserverForTesting(std::function<void()>);
};
