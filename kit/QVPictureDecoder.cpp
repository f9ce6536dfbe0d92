#include "kit/QVPictureDecoder.h"

#include "cg/Image.h"
#include "net/NetworkActivity.h"
#include "ns/DispatchQueue.h"
#include "ns/OperationQueue.h"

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

// Room for bodies on their way: one pool for the pledges every load starts with, one for the bodies
// found longer than their pledge. Each gives room in the order it was asked for.
struct Pool {
    struct Waiting {
        uint64_t bytes;
        std::function<void(QVPictureDecoder::Room)> start;
        net::NetworkActivity::Token load;
    };
    explicit Pool(uint64_t limit)
        : limit(limit)
    {
    }
    // A load whose room alone passes the limit still gets it, when no other load has any.
    bool fits(uint64_t bytes) const { return given == 0 || given + bytes <= limit; }

    const uint64_t limit;
    std::mutex lock;
    uint64_t given { 0 }; // Guarded by lock.
    std::deque<Waiting> waiting; // Guarded by lock.
    // Counts the resets; a room given before the last one gives nothing back. Guarded by lock.
    uint64_t epoch { 0 };
};

Pool& bodies()
{
    static auto* shared = new Pool(QVPictureDecoder::kMaxBodyBytesOnTheirWay);
    return *shared;
}

Pool& pledges()
{
    static auto* shared = new Pool(QVPictureDecoder::kMaxPledgedBytes);
    return *shared;
}

void giveBack(Pool&, uint64_t bytes, uint64_t epoch);

QVPictureDecoder::Room roomOf(Pool& pool, uint64_t bytes, uint64_t epoch)
{
    // A load with room is under way, for whoever waits for the network, until it gives the room back.
    return QVPictureDecoder::Room(static_cast<void*>(nullptr),
        [&pool, bytes, epoch, load = net::NetworkActivity::beginLoad()](void*) { giveBack(pool, bytes, epoch); });
}

void giveBack(Pool& pool, uint64_t bytes, uint64_t epoch)
{
    std::vector<Pool::Waiting> admitted;
    uint64_t current;
    {
        std::lock_guard lock(pool.lock);
        if (epoch != pool.epoch)
            return;
        current = pool.epoch;
        pool.given -= bytes;
        while (!pool.waiting.empty() && pool.fits(pool.waiting.front().bytes)) {
            pool.given += pool.waiting.front().bytes;
            admitted.push_back(std::move(pool.waiting.front()));
            pool.waiting.pop_front();
        }
    }
    // Started on the main queue: room is given back wherever a load's last holder lets go.
    for (auto& next : admitted) {
        ns::DispatchQueue::main()->async([&pool, next = std::move(next), current]() mutable {
            auto room = roomOf(pool, next.bytes, current);
            next.start(std::move(room));
        });
    }
}

void waitIn(Pool& pool, uint64_t bytes, std::function<void(QVPictureDecoder::Room)> start)
{
    bytes = std::max<uint64_t>(bytes, 1);
    uint64_t epoch;
    {
        std::lock_guard lock(pool.lock);
        if (!pool.waiting.empty() || !pool.fits(bytes)) {
            pool.waiting.push_back({ bytes, std::move(start), net::NetworkActivity::beginLoad() });
            return;
        }
        pool.given += bytes;
        epoch = pool.epoch;
    }
    start(roomOf(pool, bytes, epoch));
}

void reset(Pool& pool)
{
    std::deque<Pool::Waiting> dropped;
    std::lock_guard lock(pool.lock);
    ++pool.epoch;
    pool.given = 0;
    dropped.swap(pool.waiting);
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
            // does not fit is not decoded. One whose cost alone passes the whole budget never fits,
            // however much room is given back: it is judged as bytes that are no picture, so that no
            // one keeps it to try again, and the server is asked again later.
            if (auto cost = cg::Image::decodingCost(data, box.pixelWidth, box.pixelHeight);
                !cost.isError() && cost.value() <= kMaxHeldBytes) {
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
    waitIn(bodies(), maximumLength, std::move(start));
}

void QVPictureDecoder::decodeInRoom(ns::Data data, Box box, double scale, JudgedCompletion completion)
{
    auto length = data.length();
    waitForRoom(length, [data = std::move(data), box, scale, completion = std::move(completion)](Room room) mutable {
        decodeJudged(std::move(data), box, scale,
            [room = std::move(room), completion = std::move(completion)](auto picture, Verdict verdict) {
                if (completion)
                    completion(std::move(picture), verdict);
            });
    });
}

void QVPictureDecoder::decodeWithin(BodyRoom room, ns::Data data, Box box, double scale, JudgedCompletion completion)
{
    if (room == BodyRoom::OnArrival)
        decodeInRoom(std::move(data), box, scale, std::move(completion));
    else
        decodeJudged(std::move(data), box, scale, std::move(completion));
}

void QVPictureDecoder::waitForPledge(std::function<void(Room)> start)
{
    waitIn(pledges(), kPledgedBodyBytes, std::move(start));
}

std::optional<uint64_t> QVPictureDecoder::roomBeyondPledge(
    uint64_t announced, uint64_t received, uint64_t cap, Coding coding)
{
    // A coded body may inflate to anything within its cap, however short it is on the wire.
    if (coding == Coding::Coded)
        return cap > kPledgedBodyBytes ? std::optional<uint64_t>(cap) : std::nullopt;
    // A body that announced its length needs no more than that; one that did not may need its cap.
    if (announced > cap)
        return std::nullopt;
    if (announced > kPledgedBodyBytes)
        return announced;
    if (received >= kPledgedBodyBytes && cap > kPledgedBodyBytes)
        return cap;
    return std::nullopt;
}

const std::shared_ptr<ns::OperationQueue>& QVPictureDecoder::loadQueue()
{
    static auto* queue = [] {
        auto* made = new std::shared_ptr<ns::OperationQueue>(ns::OperationQueue::create());
        (*made)->setMaxConcurrentOperationCount(int(kMaxPledgedBytes / kPledgedBodyBytes));
        return made;
    }();
    return *queue;
}

void QVPictureDecoder::resetRoomsForTesting()
{
    reset(bodies());
    reset(pledges());
}

uint64_t QVPictureDecoder::bodyBytesOnTheirWay()
{
    uint64_t given = 0;
    for (auto* pool : { &bodies(), &pledges() }) {
        std::lock_guard lock(pool->lock);
        given += pool->given;
    }
    return given;
}

void QVPictureDecoder::setDecodeObserverForTesting(std::function<void()> observer)
{
    std::lock_guard lock(s_observerLock);
    s_decodeObserver = std::move(observer);
}
