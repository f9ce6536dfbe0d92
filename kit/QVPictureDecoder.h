#pragma once

#include "ns/Data.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace cg {
class Image;
}
namespace ns {
class OperationQueue;
}

// Decodes downloaded pictures for the kit's views and the image store. A picture from a server can
// claim any size its file can describe, so each one is decoded away from the main thread, one at a
// time, reduced while it is read to the pixels it is shown at, and counted against one budget for
// every picture decoded here that is still held: a picture that would go past it is not kept.
//
// The bodies on their way to the decoder are bounded too, without letting a slow server hold room
// another picture needs: every load starts within a small pledge (waitForPledge), its request capped
// at the pledge, and most pictures fit in it; the pledge is held from the first byte read until the
// decode ended. A body found longer (announced, or read past the pledge) is asked for again whole,
// within its slot's cap and without room: however long it says it is, a server that sends nothing,
// or a byte a second, holds none and holds back no one. Only once its bytes are there does it take
// room for them, in the order they arrived, until its decode ended: a body of a cell's cap from
// memory (decodeInRoom), and a longer one, written to the disk as it came, before it is read back
// (waitForRoom). So the bodies read, waiting for the decoder or being decoded never pass
// kMaxPledgedBytes + kMaxBodyBytesOnTheirWay together, besides the bodies of a cell's cap still
// coming in, which the load queue's width bounds.
class QVPictureDecoder {
public:
    // Every decoded picture still held, together (four bytes a pixel).
    static constexpr uint64_t kMaxHeldBytes = 96ull * 1024 * 1024;
    // The bodies found longer than their pledge, read whole and given room, together.
    static constexpr uint64_t kMaxBodyBytesOnTheirWay = 32ull * 1024 * 1024;
    // What every load may read before it is known to be longer: an icon, a banner or a cover.
    static constexpr uint64_t kPledgedBodyBytes = 128ull * 1024;
    // The pledges held together: this many loads wait on their servers at once without holding
    // back the others.
    static constexpr uint64_t kMaxPledgedBytes = 64 * kPledgedBodyBytes;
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
    // that found the budget full may be decoded again later. A picture whose decoding alone takes
    // more than the whole budget can never be decoded here: it counts as no picture.
    enum class Verdict { Picture, NotAPicture, NoRoom };
    using JudgedCompletion = std::function<void(std::shared_ptr<cg::Image>, Verdict)>;
    static void decodeJudged(ns::Data, Box, double scale, JudgedCompletion);

    // Room for one body on its way to the decoder; the room is given back when the last copy of the
    // handle goes. While it is held the load counts as under way.
    using Room = std::shared_ptr<void>;
    // Calls `start` with room for a body of kPledgedBodyBytes, at once when there is some, else on
    // the main queue as soon as loads that had a pledge ended (in the order asked). A load waiting
    // for room is under way for whoever waits for the network.
    static void waitForPledge(std::function<void(Room)> start);
    // The same for a body of at most `maximumLength` bytes, from the pool of longer bodies.
    static void waitForRoom(uint64_t maximumLength, std::function<void(Room)> start);
    // Decodes a body read whole outside any pledge as decodeJudged does, once room for its bytes is
    // free; the room is held until `completion` has run.
    static void decodeInRoom(ns::Data, Box, double scale, JudgedCompletion);
    // The room a load holds for its body: a pledge (a longer body is asked for again whole), room
    // for all of it (a copy kept on the disk, which no server holds back), or none yet (the body
    // takes room once its bytes are there, through decodeInRoom).
    enum class BodyRoom { Pledge, Whole, OnArrival };
    // Decodes `data` as its load's room says: within the room held, or once there is room for it.
    static void decodeWithin(BodyRoom, ns::Data, Box, double scale, JudgedCompletion);
    // Whether a body came coded (gzip, deflate): its announced length and the bytes read of it say
    // nothing of what it inflates to.
    enum class Coding { Identity, Coded };
    // The length a body refused or cut at its pledge is asked for again within: what it announced,
    // else `cap` once it read as much as its pledge, or at once when it was coded; nothing when it
    // is no longer body (it failed for another reason) or is longer than `cap`.
    static std::optional<uint64_t> roomBeyondPledge(
        uint64_t announced, uint64_t received, uint64_t cap, Coding = Coding::Identity);
    // Where the requests of picture loads run: beside the HTTP client's shared queue, and as wide as
    // the pledges allow, so that loads waiting on slow servers never hold back another load.
    static const std::shared_ptr<ns::OperationQueue>& loadQueue();
    // The room given now, pledges included.
    static uint64_t bodyBytesOnTheirWay();
    // Forgets the room given and the loads waiting for it: a test's views and loads that its end
    // left unanswered give nothing back to the next test.
    static void resetRoomsForTesting();

    // What the pictures decoded here and still held take.
    static uint64_t heldBytes();

    // Called on the decoding thread as each decode starts (tests check where decoding runs).
    static void setDecodeObserverForTesting(std::function<void()>);
};
