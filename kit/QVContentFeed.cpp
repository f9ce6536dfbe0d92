/*
 * Turns a feed's constants and a cache policy into a configured file, which QVCloudFile then
 * loads, parses and checks for its kind.
 */
#include "kit/QVContentFeed.h"

#include "kit/QVFile.h"
#include "kit/QVLoadPolicy.h"
#include "kit/QVURLBuilder.h"

void QVContentFeed::load(unsigned cachePolicy, QVCloudFile::Completion completion) const
{
    auto file = QVFile::create();
    file->setOriginURL(QVURLBuilder::defaultBuilder().appURLWithPath(path));
    file->setCacheFileName(std::string(cacheFileName));
    file->setCachePosition(QVFileCachePositionLibrary);
    file->setCacheFolder("goodies");
    file->setCachePolicy(cachePolicy);
    file->setMaximumLength(QVLoadPolicy::kMaxFeedLength);
    // A memory hit returns before the file is requested, so network-first must skip it.
    bool useMemCache = !(cachePolicy & QVFileCachePolicyNetworkFirst);
    QVCloudFile::loadJSONWithFile(file, useMemCache, classType, maxEntries, std::move(completion));
}
