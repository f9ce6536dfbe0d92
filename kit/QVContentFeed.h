#pragma once

#include "kit/QVCloudFile.h"
#include "kit/QVLoadPolicy.h"

#include <string>

// One of the maker's promotion feeds on the CDN server, cached in the library folder "goodies".
struct QVContentFeed {
    const char* path; // under the application's service path
    const char* cacheFileName;
    QVCloudFile::ClassType classType;
    // An array feed keeps at most this many entries (0: as many as it brings).
    size_t maxEntries { 0 };

    // Loads the feed with the cache policy; the memory cache answers only when the policy does
    // not ask for the network first.
    void load(unsigned cachePolicy, QVCloudFile::Completion) const;
};

inline constexpr QVContentFeed QVHonoredFeed { "/honored", "honored.json", QVCloudFile::ClassType::Dictionary };
inline constexpr QVContentFeed QVFollowListFeed { "/wtf", "wtf.json", QVCloudFile::ClassType::Array,
    QVLoadPolicy::kMaxFollowListEntries };
inline constexpr QVContentFeed QVGoodiesFeed { "/app_ad/v2", "ads.json", QVCloudFile::ClassType::Array };
