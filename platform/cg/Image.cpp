/*
 * Makes images from raw pixels or encoded data, finds the application's pictures by name, and
 * derives stretchable and resized variants. A named lookup runs from named() or a prefetch job
 * through loadNamed(), imageWithData() and decode() to a format's decoder. Both routes share one
 * process-wide cache and a table of pending decodes behind a single lock, which is released while
 * files are read and decoded. A generation number taken with the traits tells whether a finished
 * decode may still be cached.
 */
#include "cg/Image.h"

#include "cg/CairoSupport.h"
#include "cg/ImageDecoding.h"
#include "ns/Bundle.h"
#include "ns/FileManager.h"
#include "ns/MainThreadAllowances.h"
#include "ns/String.h"
#include "ns/WorkerPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

namespace cg {

namespace {

    // A picture being decoded ahead of its first use. Whoever claims it first (the worker, or a
    // thread that asks for the picture before the worker came to it) decodes it; everyone else
    // waits for that result.
    struct PendingImage {
        // Read and set under the lookup's lock. Whoever sets it must later fulfil the promise,
        // even with null, or the waiting threads never wake.
        bool claimed { false };
        std::promise<std::shared_ptr<Image>> promise;
        // Initialised from the promise, so it must stay declared after it. A shared future lets
        // several threads take the same result.
        std::shared_future<std::shared_ptr<Image>> result { promise.get_future().share() };
    };

    struct NamedLookup {
        std::mutex lock; // Guards everything below.
        double scale { 1 };
        bool pad { false };
        // Holds successful loads only; a name that was not found is searched for again on the next
        // call.
        std::map<std::string, std::shared_ptr<Image>> cache;
        // An entry lasts until its decode ends or the table is cleared. Clearing does not cancel
        // the decode: the job and the waiting threads hold their own references.
        std::map<std::string, std::shared_ptr<PendingImage>> pending;
        // Counts the changes of traits (and cache clearings): a decode started before one is not
        // cached after it.
        uint64_t generation { 0 };
    };

    NamedLookup& namedLookup()
    {
        // Not destroyed at exit, so a worker thread still running then can go on using it.
        static NamedLookup* s_lookup = new NamedLookup;
        return *s_lookup;
    }

    bool endsWith(const std::string& s, const std::string& suffix)
    {
        return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

} // namespace

std::shared_ptr<Image> Image::create(uint32_t width, uint32_t height, PixelVector pixels, double scale)
{
    // Widened before multiplying: 70000 x 70000 does not fit in 32 bits.
    if (pixels.size() != size_t(width) * height)
        return nullptr;
    // The constructor is private, so std::make_shared could not call it.
    auto image = std::shared_ptr<Image>(new Image);
    image->m_width = width;
    image->m_height = height;
    // size() divides by the scale, so zero, negative and NaN values become 1 here.
    image->m_scale = scale > 0 ? scale : 1;
    image->m_pixels = std::make_shared<const PixelVector>(std::move(pixels));
    return image;
}

ns::ErrorOr<std::shared_ptr<Image>> Image::decode(const ns::Data& data, double scale)
{
    // Only a quick choice of decoder: decodePNG and decodeJPEG check the longer signature
    // themselves and report a mismatch as an unknown format.
    if (data.length() >= 8 && data.bytes()[0] == 0x89 && data.bytes()[1] == 'P')
        return decodePNG(data, scale);
    if (data.length() >= 3 && data.bytes()[0] == 0xff && data.bytes()[1] == 0xd8)
        return decodeJPEG(data, scale);
    if (imagedecoding::isGIF(data))
        return decodeGIF(data, scale);
    return ns::Error::withDescription(
        ImageErrorDomain, int64_t(ImageError::UnknownFormat), "not a PNG, JPEG or GIF file");
}

std::shared_ptr<Image> Image::imageWithData(const ns::Data& data, double scale)
{
    auto image = decode(data, scale);
    return image.isError() ? nullptr : image.value();
}

std::shared_ptr<Image> Image::imageWithContentsOfFile(const std::string& path)
{
    auto contents = ns::FileManager::defaultManager().contentsAtPath(path);
    if (contents.isError())
        return nullptr;
    double scale = path.find("@2x") != std::string::npos ? 2 : 1;
    return imageWithData(contents.value(), scale);
}

void Image::setNamedLookupTraits(double screenScale, bool pad)
{
    auto& lookup = namedLookup();
    std::lock_guard guard(lookup.lock);
    // Setting the same traits again keeps the cache. After a change the cached variants may be the
    // wrong ones, and the new generation keeps decodes already running from putting old variants
    // back.
    if (lookup.scale != screenScale || lookup.pad != pad) {
        lookup.cache.clear();
        lookup.pending.clear();
        ++lookup.generation;
    }
    lookup.scale = screenScale;
    lookup.pad = pad;
}

void Image::clearNamedCacheForTesting()
{
    auto& lookup = namedLookup();
    std::lock_guard guard(lookup.lock);
    lookup.cache.clear();
    lookup.pending.clear();
    ++lookup.generation;
}

// Takes the traits as arguments and touches no shared lookup state, so callers run it without the
// lock.
std::shared_ptr<Image> Image::loadNamed(const std::string& name, double scale, bool pad)
{
    std::string base = name;
    std::string extension = "png";
    for (const char* known : { ".png", ".jpg", ".jpeg" }) {
        if (endsWith(base, known)) {
            extension = known + 1;
            base.resize(base.size() - std::strlen(known));
            break;
        }
    }
    // Best match first: for "logo" on a 2x pad the order is logo@2x~ipad, logo@2x, logo~ipad,
    // logo. Each carries its own scale, so the image has the right size in points whichever is
    // found.
    std::vector<std::pair<std::string, double>> candidates;
    if (scale >= 2) {
        if (pad)
            candidates.push_back({ base + "@2x~ipad", 2 });
        candidates.push_back({ base + "@2x", 2 });
    }
    if (pad)
        candidates.push_back({ base + "~ipad", 1 });
    candidates.push_back({ base, 1 });
    // A 1x screen falls back to the 2x picture only when no plain one loads.
    if (scale < 2)
        candidates.push_back({ base + "@2x", 2 });

    // A picture of a kit's bundle inside the application's ("Kit.bundle/name") is looked up in that
    // bundle, so that its language folders are found as the kit's string tables are.
    auto bundle = ns::Bundle::mainBundle();
    std::string folder;
    if (auto slash = base.rfind(".bundle/"); bundle && slash != std::string::npos) {
        // Keeps ".bundle" but not the slash: "Kit.bundle/icon" gives "Kit.bundle", and skipping
        // folder.size() + 1 characters below leaves "icon".
        folder = base.substr(0, slash + 7);
        bundle = ns::Bundle::bundleWithPath(bundle->bundlePath() + "/" + folder);
    }
    for (auto& [candidate, candidateScale] : candidates) {
        std::string file = folder.empty() ? candidate : candidate.substr(folder.size() + 1);
        auto path = bundle ? bundle->pathForResource(file, extension) : std::nullopt;
        if (!path)
            continue;
        // Stays in scope to the end of this round, so it spans the decode as well as the read.
        ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::BundleResources);
        auto contents = ns::FileManager::defaultManager().contentsAtPath(*path);
        if (contents.isError())
            continue;
        // A file that does not decode is passed over like a missing one, and the next candidate is
        // tried.
        if (auto image = imageWithData(contents.value(), candidateScale)) {
            // The name as it was asked for, extension included; the image has not been shared yet,
            // so changing it here is unseen by others.
            image->m_name = name;
            // The language folder the picture was found in, for pictures that carry words.
            auto parent = std::filesystem::path(*path).parent_path().filename().string();
            // ".lproj" is six characters, so "en.lproj" gives "en".
            if (parent.ends_with(".lproj"))
                image->m_localization = parent.substr(0, parent.size() - 6);
            return image;
        }
    }
    return nullptr;
}

std::shared_ptr<Image> Image::named(const std::string& name)
{
    if (name.empty())
        return nullptr;
    auto& lookup = namedLookup();
    std::unique_lock guard(lookup.lock);
    if (auto found = lookup.cache.find(name); found != lookup.cache.end())
        return found->second;
    // Copied under the same lock as the generation, so the two belong together once the lock is
    // gone.
    double scale = lookup.scale;
    bool pad = lookup.pad;
    uint64_t generation = lookup.generation;
    std::shared_ptr<PendingImage> pending;
    if (auto found = lookup.pending.find(name); found != lookup.pending.end()) {
        pending = found->second;
        if (pending->claimed) {
            auto result = pending->result;
            // The decoding thread needs this lock before it sets the result, so waiting with it
            // held would deadlock.
            guard.unlock();
            return result.get();
        }
        // Claimed here, so the worker skips this picture when it reaches it.
        pending->claimed = true;
    }
    guard.unlock();

    auto image = loadNamed(name, scale, pad);
    guard.lock();
    // After a change of generation the entry under this name may belong to a later prefetch, so it
    // is left alone.
    if (pending && generation == lookup.generation)
        lookup.pending.erase(name);
    if (image && generation == lookup.generation)
        lookup.cache.emplace(name, image);
    guard.unlock();
    // Set for a failed load too, since threads may already be waiting on it.
    if (pending)
        pending->promise.set_value(image);
    return image;
}

void Image::prefetchNamed(const std::vector<std::string>& names)
{
    auto& lookup = namedLookup();
    auto jobs = std::make_shared<std::vector<std::pair<std::string, std::shared_ptr<PendingImage>>>>();
    double scale;
    bool pad;
    uint64_t generation;
    {
        std::lock_guard guard(lookup.lock);
        for (const std::string& name : names) {
            // This also drops repeats within `names`: the second finds the entry the first one
            // added.
            if (name.empty() || lookup.cache.contains(name) || lookup.pending.contains(name))
                continue;
            auto pending = std::make_shared<PendingImage>();
            lookup.pending.emplace(name, pending);
            jobs->emplace_back(name, std::move(pending));
        }
        // Read under the lock that added the entries, so the generation matches them.
        scale = lookup.scale;
        pad = lookup.pad;
        generation = lookup.generation;
    }
    if (jobs->empty())
        return;
    // One job decodes the whole list in order; the captured pointer keeps the list alive after
    // this call returns.
    ns::WorkerPool::shared().submit([jobs, scale, pad, generation] {
        auto& lookup = namedLookup();
        for (auto& [name, pending] : *jobs) {
            {
                std::lock_guard guard(lookup.lock);
                // A named() call took this one and will fulfil its promise.
                if (pending->claimed)
                    continue;
                pending->claimed = true;
            }
            auto image = loadNamed(name, scale, pad);
            {
                std::lock_guard guard(lookup.lock);
                if (generation == lookup.generation) {
                    lookup.pending.erase(name);
                    if (image)
                        lookup.cache.emplace(name, image);
                }
            }
            // Done even when the generation has changed: waiting threads then get the picture for
            // the old traits, uncached.
            pending->promise.set_value(image);
        }
    });
}

std::shared_ptr<Image> Image::copyWithInsets(const EdgeInsets& insets) const
{
    // The copy shares the pixels and keeps the name, scale and localization; only the insets
    // differ.
    auto image = std::shared_ptr<Image>(new Image(*this));
    image->m_capInsets = insets;
    return image;
}

std::shared_ptr<Image> Image::stretchableImage(int leftCapWidth, int topCapHeight) const
{
    Size points = size();
    EdgeInsets insets;
    if (leftCapWidth > 0) {
        insets.left = leftCapWidth;
        // 30 points wide with a left cap of 10 leaves 19 on the right; a cap wider than the
        // picture gives 0 instead of a negative inset.
        insets.right = std::max(0.0, points.width - leftCapWidth - 1);
    }
    if (topCapHeight > 0) {
        insets.top = topCapHeight;
        insets.bottom = std::max(0.0, points.height - topCapHeight - 1);
    }
    return copyWithInsets(insets);
}

std::shared_ptr<Image> Image::resizableImage(const EdgeInsets& insets) const { return copyWithInsets(insets); }

std::shared_ptr<Image> Image::scaledToSize(Size target, double scale) const
{
    if (scale <= 0)
        scale = 1;
    double w = std::round(target.width * scale), h = std::round(target.height * scale);
    // Checked before the conversion to integers, and phrased so that NaN fails too. The area needs
    // its own test: 16384 x 16384 passes each side's limit but is far above kMaxPixels.
    if (!(w >= 1 && h >= 1) || w > kMaxDimension || h > kMaxDimension || w * h > double(kMaxPixels))
        return nullptr;
    uint32_t width = uint32_t(w), height = uint32_t(h);
    PixelVector pixels(size_t(width) * height, 0);
    {
        // Cairo draws straight into `pixels`, so this block ends, releasing the context and
        // surface, before the buffer is moved away.
        CairoSurface target(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
            CAIRO_FORMAT_ARGB32, int(width), int(height), int(width) * 4));
        CairoContext cr(cairo_create(target.get()));
        auto source = surfaceForImage(*this);
        // Must come before the source is set, because cairo fixes the source's placement by the
        // transform in force at that moment.
        cairo_scale(cr.get(), double(width) / m_width, double(height) / m_height);
        cairo_set_source_surface(cr.get(), source.get(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_BILINEAR);
        // Repeats the border pixels outwards; otherwise filtering would blend the edges with
        // transparency.
        cairo_pattern_set_extend(cairo_get_source(cr.get()), CAIRO_EXTEND_PAD);
        cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr.get());
        cairo_surface_flush(target.get());
    }
    // The result is a fresh image: name, localization and cap insets are not carried over.
    return create(width, height, std::move(pixels), scale);
}

std::shared_ptr<Image> Image::scaledBy(double factor) const
{
    if (!(factor > 0))
        return nullptr;
    // The size is in points and is multiplied by the scale again: 60 pixels at scale 2, by 1.5, is
    // 45 points and so 90 pixels.
    return scaledToSize({ size().width * factor, size().height * factor }, m_scale);
}

} // namespace cg
