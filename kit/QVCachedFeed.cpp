#include "kit/QVCachedFeed.h"

#include "ns/FileManager.h"

#include <map>
#include <mutex>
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

void keepDecodedFeed(const std::string& path, const CachedFileIdentity& identity, const ns::Value& value)
{
    bool small = value.estimatedMemoryCost() <= QVCachedFeed::kMaxRememberedCost;
    std::lock_guard lock(s_rememberedLock);
    if (small)
        remembered()[path] = RememberedFeed { identity, value };
    else
        remembered().erase(path);
}

} // namespace

std::optional<ns::Value> QVCachedFeed::read(const std::string& path, uint64_t maximumLength, const Decoder& decode)
{
    auto identity = cachedFileIdentityOf(path);
    if (identity) {
        std::lock_guard lock(s_rememberedLock);
        if (auto found = remembered().find(path); found != remembered().end() && found->second.identity == *identity)
            return found->second.value;
    }
    auto& files = ns::FileManager::defaultManager();
    auto contents = files.contentsOfRegularFileAtPath(path, maximumLength, ns::UnreadableItem::Remove);
    if (contents.isError())
        return std::nullopt;
    auto value = decode(contents.value());
    if (!value) {
        (void)files.removeItemAtPath(path);
        return std::nullopt;
    }
    if (identity)
        keepDecodedFeed(path, *identity, *value);
    return value;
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
