#include "kit/QVPictureDecoder.h"

#include "cg/Image.h"
#include "net/NetworkActivity.h"
#include "ns/DispatchQueue.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <vector>

namespace {

std::atomic<uint64_t> s_heldBytes { 0 };
std::mutex s_observerLock;
std::function<void()> s_decodeObserver; // Guarded by s_observerLock.

// The loads that have room for their bodies, and those waiting for it in the order they asked.
struct Rooms {
    struct Waiting {
        uint64_t bytes;
        std::function<void(QVPictureDecoder::Room)> start;
        net::NetworkActivity::Token load;
    };
    std::mutex lock;
    uint64_t given { 0 }; // Guarded by lock.
    std::deque<Waiting> waiting; // Guarded by lock.
    // Counts the resets; a room given before the last one gives nothing back. Guarded by lock.
    uint64_t epoch { 0 };
};

Rooms& rooms()
{
    static auto* shared = new Rooms;
    return *shared;
}

// A load whose cap alone passes the bound still gets room, when no other load has any.
bool fits(const Rooms& all, uint64_t bytes)
{
    return all.given == 0 || all.given + bytes <= QVPictureDecoder::kMaxBodyBytesOnTheirWay;
}

void giveBack(uint64_t bytes, uint64_t epoch);

QVPictureDecoder::Room roomOf(uint64_t bytes, uint64_t epoch)
{
    // A load with room is under way, for whoever waits for the network, until it gives the room back.
    return QVPictureDecoder::Room(static_cast<void*>(nullptr),
        [bytes, epoch, load = net::NetworkActivity::beginLoad()](void*) { giveBack(bytes, epoch); });
}

void giveBack(uint64_t bytes, uint64_t epoch)
{
    std::vector<Rooms::Waiting> admitted;
    uint64_t current;
    {
        auto& all = rooms();
        std::lock_guard lock(all.lock);
        if (epoch != all.epoch)
            return;
        current = all.epoch;
        all.given -= bytes;
        while (!all.waiting.empty() && fits(all, all.waiting.front().bytes)) {
            all.given += all.waiting.front().bytes;
            admitted.push_back(std::move(all.waiting.front()));
            all.waiting.pop_front();
        }
    }
    // Started on the main queue: room is given back wherever a load's last holder lets go.
    for (auto& next : admitted) {
        ns::DispatchQueue::main()->async([next = std::move(next), current]() mutable {
            auto room = roomOf(next.bytes, current);
            next.start(std::move(room));
        });
    }
}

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

// Takes `bytes` from the budget when there is room.
bool take(uint64_t bytes)
{
    uint64_t held = s_heldBytes.load();
    do {
        if (held + bytes > QVPictureDecoder::kMaxHeldBytes)
            return false;
    } while (!s_heldBytes.compare_exchange_weak(held, held + bytes));
    return true;
}

// Keeps a decoded picture on the budget in place of the `reserved` bytes its decoding held, and
// hands back a picture that returns them when its last holder lets it go.
std::shared_ptr<cg::Image> kept(std::shared_ptr<cg::Image> image, uint64_t reserved)
{
    uint64_t bytes = uint64_t(image->pixelWidth()) * image->pixelHeight() * 4;
    if (bytes <= reserved) {
        s_heldBytes -= reserved - bytes;
    } else if (!take(bytes - reserved)) {
        s_heldBytes -= reserved;
        return nullptr;
    }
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
    decodeJudged(std::move(data), box, scale, [completion = std::move(completion)](auto picture, Verdict) {
        if (completion)
            completion(std::move(picture));
    });
}

void QVPictureDecoder::decodeJudged(ns::Data data, Box box, double scale, JudgedCompletion completion)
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
            auto verdict = Verdict::NotAPicture;
            // What decoding holds (rows, sums, a progressive JPEG's every coefficient) is taken from
            // the budget before it starts, not only the finished pixels: a picture whose decoding
            // does not fit is not decoded.
            if (auto cost = cg::Image::decodingCost(data, box.pixelWidth, box.pixelHeight); !cost.isError()) {
                verdict = Verdict::NoRoom;
                if (take(cost.value())) {
                    auto decoded = cg::Image::decodeToFit(data, box.pixelWidth, box.pixelHeight, scale);
                    if (decoded.isError()) {
                        s_heldBytes -= cost.value();
                        verdict = Verdict::NotAPicture;
                    } else {
                        picture = kept(std::move(decoded.value()), cost.value());
                        verdict = picture ? Verdict::Picture : Verdict::NoRoom;
                    }
                }
            }
            data = ns::Data();
            ns::DispatchQueue::main()->async(
                [completion = std::move(completion), picture = std::move(picture), verdict, load = std::move(load)] {
                    if (completion)
                        completion(picture, verdict);
                });
        });
}

uint64_t QVPictureDecoder::heldBytes() { return s_heldBytes.load(); }

void QVPictureDecoder::waitForRoom(uint64_t maximumLength, std::function<void(Room)> start)
{
    uint64_t bytes = std::max<uint64_t>(maximumLength, 1);
    uint64_t epoch;
    {
        auto& all = rooms();
        std::lock_guard lock(all.lock);
        if (!all.waiting.empty() || !fits(all, bytes)) {
            all.waiting.push_back({ bytes, std::move(start), net::NetworkActivity::beginLoad() });
            return;
        }
        all.given += bytes;
        epoch = all.epoch;
    }
    start(roomOf(bytes, epoch));
}

void QVPictureDecoder::resetRoomsForTesting()
{
    std::deque<Rooms::Waiting> dropped;
    {
        auto& all = rooms();
        std::lock_guard lock(all.lock);
        ++all.epoch;
        all.given = 0;
        dropped.swap(all.waiting);
    }
}

uint64_t QVPictureDecoder::bodyBytesOnTheirWay()
{
    auto& all = rooms();
    std::lock_guard lock(all.lock);
    return all.given;
}

void QVPictureDecoder::setDecodeObserverForTesting(std::function<void()> observer)
{
    std::lock_guard lock(s_observerLock);
    s_decodeObserver = std::move(observer);
}
