#include "kit/QVCachedFeed.h"

#include "net/NetworkActivity.h"
#include "ns/DispatchQueue.h"
#include "ns/FileManager.h"
#include "ns/Thread.h"

#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace {

// Which file a remembered value was decoded from: another write (a rename over it, an append, a
// file put there by hand) changes one of these.
struct CachedFileIdentity {
    dev_t device { 0 };
    ino_t inode { 0 };
    off_t size { 0 };
    int64_t modifiedSeconds { 0 };
    int64_t modifiedNanoseconds { 0 };
    bool operator==(const CachedFileIdentity&) const = default;
};

std::optional<CachedFileIdentity> cachedFileIdentityOf(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return CachedFileIdentity { st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec };
}

struct RememberedFeed {
    CachedFileIdentity identity;
    ns::Value value;
};

std::mutex s_rememberedLock;
// Guarded by s_rememberedLock: path to the value last decoded from it.
std::map<std::string, RememberedFeed>& remembered()
{
    static auto* values = new std::map<std::string, RememberedFeed>;
    return *values;
}

// Guarded by s_rememberedLock: the files being read on a background queue for the main thread.
std::set<std::string>& readsUnderWay()
{
    static auto* paths = new std::set<std::string>;
    return *paths;
}

void keepDecodedFeed(const std::string& path, const CachedFileIdentity& identity, const ns::Value& value)
{
    bool small = value.estimatedMemoryCost() <= QVCachedFeed::kMaxRememberedCost;
    std::lock_guard lock(s_rememberedLock);
    if (small)
        remembered()[path] = RememberedFeed { identity, value };
    else
        remembered().erase(path);
}

std::optional<ns::Value> rememberedValue(const std::string& path, const std::optional<CachedFileIdentity>& identity)
{
    if (!identity)
        return std::nullopt;
    std::lock_guard lock(s_rememberedLock);
    if (auto found = remembered().find(path); found != remembered().end() && found->second.identity == *identity)
        return found->second.value;
    return std::nullopt;
}

// What read() answers, with the file it was decoded from when it came from a file.
struct ReadFeed {
    std::optional<ns::Value> value;
    std::optional<CachedFileIdentity> identity;
};

ReadFeed readFeed(const std::string& path, uint64_t maximumLength, const QVCachedFeed::Decoder& decode,
    ns::UnreadableItem unusable = ns::UnreadableItem::Remove)
{
    auto identity = cachedFileIdentityOf(path);
    if (auto value = rememberedValue(path, identity))
        return { std::move(value), identity };
    auto& files = ns::FileManager::defaultManager();
    auto contents = files.contentsOfRegularFileAtPath(path, maximumLength, unusable);
    if (contents.isError())
        return {};
    auto value = decode(contents.value());
    if (!value) {
        if (unusable == ns::UnreadableItem::Remove)
            (void)files.removeItemAtPath(path);
        return {};
    }
    if (identity)
        keepDecodedFeed(path, *identity, *value);
    // A file replaced between the look at it and the read is not known to be the one decoded.
    if (cachedFileIdentityOf(path) != identity)
        identity.reset();
    return { std::move(value), identity };
}

} // namespace

std::optional<ns::Value> QVCachedFeed::read(const std::string& path, uint64_t maximumLength, const Decoder& decode)
{
    return readFeed(path, maximumLength, decode).value;
}

namespace {

// A file replaced again and again while it is read is read at most this often for one ask.
constexpr int kMaxReadsOfReplacedFile = 4;

// Reads the file on a background queue and hands its value to the main thread. A file replaced
// after it was read (a download that wrote a new one before the value was handed on) is read again,
// so that the ask is answered with what the file holds now: whoever replaced it may not have
// remembered its value (one too large to keep) and asked while this read was under way.
void readInBackground(std::string path, uint64_t maximumLength, QVCachedFeed::Decoder decode,
    QVCachedFeed::Delivery delivered, ns::UnreadableItem unusable, net::NetworkActivity::Token load, int reads)
{
    ns::DispatchQueue::global()->async(
        [path = std::move(path), maximumLength, decode = std::move(decode), delivered = std::move(delivered), unusable,
            load = std::move(load), reads]() mutable {
            auto read = std::make_shared<ReadFeed>(readFeed(path, maximumLength, decode, unusable));
            ns::performOnMainThread(
                [path, maximumLength, decode = std::move(decode), read, delivered = std::move(delivered), unusable,
                    load = std::move(load), reads]() mutable {
                    auto now = cachedFileIdentityOf(path);
                    if (now && now != read->identity && reads < kMaxReadsOfReplacedFile) {
                        readInBackground(std::move(path), maximumLength, std::move(decode), std::move(delivered),
                            unusable, std::move(load), reads + 1);
                        return;
                    }
                    {
                        std::lock_guard lock(s_rememberedLock);
                        readsUnderWay().erase(path);
                    }
                    if (read->value && read->identity && now == read->identity && delivered)
                        delivered(*read->value);
                    // Whoever waits for the loads sees the value handed on first.
                    load = {};
                },
                ns::WaitUntilDone::No);
        });
}

} // namespace

std::optional<ns::Value> QVCachedFeed::readWithoutBlocking(const std::string& path, uint64_t maximumLength,
    const Decoder& decode, Delivery delivered, ns::UnreadableItem unusable)
{
    if (!ns::Thread::isMainThread())
        return readFeed(path, maximumLength, decode, unusable).value;
    if (auto value = rememberedValue(path, cachedFileIdentityOf(path)))
        return value;
    {
        std::lock_guard lock(s_rememberedLock);
        if (!readsUnderWay().insert(path).second)
            return std::nullopt;
    }
    readInBackground(path, maximumLength, decode, std::move(delivered), unusable, net::NetworkActivity::beginLoad(), 1);
    return std::nullopt;
}

bool QVCachedFeed::isReadingWithoutBlocking(const std::string& path)
{
    std::lock_guard lock(s_rememberedLock);
    return readsUnderWay().contains(path);
}

size_t QVCachedFeed::readsWithoutBlockingUnderWay()
{
    std::lock_guard lock(s_rememberedLock);
    return readsUnderWay().size();
}

void QVCachedFeed::remember(const std::string& path, const ns::Value& value)
{
    if (auto identity = cachedFileIdentityOf(path))
        keepDecodedFeed(path, *identity, value);
}

void QVCachedFeed::forgetAllForTesting()
{
    std::lock_guard lock(s_rememberedLock);
    remembered().clear();
}
