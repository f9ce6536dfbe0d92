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
class QVPictureDecoder {
public:
    // Every decoded picture still held, together (four bytes a pixel).
    static constexpr uint64_t kMaxHeldBytes = 96ull * 1024 * 1024;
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

    // What the pictures decoded here and still held take.
    static uint64_t heldBytes();

    // Called on the decoding thread as each decode starts (tests check where decoding runs).
    static void setDecodeObserverForTesting(std::function<void()>);
};
