#include "kit/QVPictureDecoder.h"

#include "cg/Image.h"
#include "net/NetworkActivity.h"
#include "ns/DispatchQueue.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace {

std::atomic<uint64_t> s_heldBytes { 0 };
std::mutex s_observerLock;
std::function<void()> s_decodeObserver; // Guarded by s_observerLock.

const std::shared_ptr<ns::DispatchQueue>& decodingQueue()
{
    // One serial queue: pictures are decoded one after another, so however many arrive at once only
    // one full row of an original is being read at any time.
    static auto* queue = new std::shared_ptr<ns::DispatchQueue>(ns::DispatchQueue::createSerial("picture decoding"));
    return *queue;
}

uint32_t pixelsFor(double points, double scale)
{
    double pixels = std::ceil(points * scale);
    if (!(pixels >= 1))
        return 0;
    return uint32_t(std::min<double>(pixels, QVPictureDecoder::kDefaultMaxPixelSide));
}

// Takes the picture's bytes from the budget when there is room, and hands back a picture that
// returns them when its last holder lets it go.
std::shared_ptr<cg::Image> accounted(std::shared_ptr<cg::Image> image)
{
    uint64_t bytes = uint64_t(image->pixelWidth()) * image->pixelHeight() * 4;
    uint64_t held = s_heldBytes.load();
    do {
        if (held + bytes > QVPictureDecoder::kMaxHeldBytes)
            return nullptr;
    } while (!s_heldBytes.compare_exchange_weak(held, held + bytes));
    auto* raw = image.get();
    return std::shared_ptr<cg::Image>(raw, [image = std::move(image), bytes](cg::Image*) mutable {
        image.reset();
        s_heldBytes -= bytes;
    });
}

} // namespace

QVPictureDecoder::Box QVPictureDecoder::boxForPoints(double width, double height, double scale)
{
    Box box;
    uint32_t w = pixelsFor(width, scale), h = pixelsFor(height, scale);
    if (w && h) {
        box.pixelWidth = w;
        box.pixelHeight = h;
    }
    return box;
}

void QVPictureDecoder::decode(ns::Data data, Box box, double scale, Completion completion)
{
    // A downloaded picture is on its way until it is decoded and handed on: whoever waits for the
    // network waits for it too.
    auto load = net::NetworkActivity::beginLoad();
    decodingQueue()->async(
        [data = std::move(data), box, scale, completion = std::move(completion), load = std::move(load)]() mutable {
            {
                std::lock_guard lock(s_observerLock);
                if (s_decodeObserver)
                    s_decodeObserver();
            }
            std::shared_ptr<cg::Image> picture;
            if (!data.isEmpty()) {
                auto decoded = cg::Image::decodeToFit(data, box.pixelWidth, box.pixelHeight, scale);
                if (!decoded.isError())
                    picture = accounted(std::move(decoded.value()));
            }
            data = ns::Data();
            ns::DispatchQueue::main()->async(
                [completion = std::move(completion), picture = std::move(picture), load = std::move(load)] {
                    if (completion)
                        completion(picture);
                });
        });
}

uint64_t QVPictureDecoder::heldBytes() { return s_heldBytes.load(); }

void QVPictureDecoder::setDecodeObserverForTesting(std::function<void()> observer)
{
    std::lock_guard lock(s_observerLock);
    s_decodeObserver = std::move(observer);
}
