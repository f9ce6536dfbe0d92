#include "cg/Image.h"

#include "cg/CairoSupport.h"
#include "ns/Bundle.h"
#include "ns/FileManager.h"
#include "ns/String.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace cg {

namespace {

    struct NamedLookup {
        std::mutex lock; // Guards everything below.
        double scale { 1 };
        bool pad { false };
        std::map<std::string, std::shared_ptr<Image>> cache;
    };

    NamedLookup& namedLookup()
    {
        static NamedLookup* s_lookup = new NamedLookup;
        return *s_lookup;
    }

    bool endsWith(const std::string& s, const std::string& suffix)
    {
        return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

} // namespace

std::shared_ptr<Image> Image::create(uint32_t width, uint32_t height, std::vector<uint32_t> pixels, double scale)
{
    if (pixels.size() != size_t(width) * height)
        return nullptr;
    auto image = std::shared_ptr<Image>(new Image);
    image->m_width = width;
    image->m_height = height;
    image->m_scale = scale > 0 ? scale : 1;
    image->m_pixels = std::make_shared<const std::vector<uint32_t>>(std::move(pixels));
    return image;
}

ns::ErrorOr<std::shared_ptr<Image>> Image::decode(const ns::Data& data, double scale)
{
    if (data.length() >= 8 && data.bytes()[0] == 0x89 && data.bytes()[1] == 'P')
        return decodePNG(data, scale);
    if (data.length() >= 3 && data.bytes()[0] == 0xff && data.bytes()[1] == 0xd8)
        return decodeJPEG(data, scale);
    return ns::Error::withDescription(ImageErrorDomain, int64_t(ImageError::UnknownFormat), "not a PNG or JPEG file");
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
    if (lookup.scale != screenScale || lookup.pad != pad)
        lookup.cache.clear();
    lookup.scale = screenScale;
    lookup.pad = pad;
}

void Image::clearNamedCacheForTesting()
{
    auto& lookup = namedLookup();
    std::lock_guard guard(lookup.lock);
    lookup.cache.clear();
}

std::shared_ptr<Image> Image::named(const std::string& name)
{
    if (name.empty())
        return nullptr;
    auto& lookup = namedLookup();
    std::unique_lock guard(lookup.lock);
    if (auto found = lookup.cache.find(name); found != lookup.cache.end())
        return found->second;
    double scale = lookup.scale;
    bool pad = lookup.pad;
    guard.unlock();

    std::string base = name;
    std::string extension = "png";
    for (const char* known : { ".png", ".jpg", ".jpeg" }) {
        if (endsWith(base, known)) {
            extension = known + 1;
            base.resize(base.size() - std::strlen(known));
            break;
        }
    }
    std::vector<std::pair<std::string, double>> candidates;
    if (scale >= 2) {
        if (pad)
            candidates.push_back({ base + "@2x~ipad", 2 });
        candidates.push_back({ base + "@2x", 2 });
    }
    if (pad)
        candidates.push_back({ base + "~ipad", 1 });
    candidates.push_back({ base, 1 });
    if (scale < 2)
        candidates.push_back({ base + "@2x", 2 });

    auto bundle = ns::Bundle::mainBundle();
    std::shared_ptr<Image> image;
    for (auto& [candidate, candidateScale] : candidates) {
        auto path = bundle ? bundle->pathForResource(candidate, extension) : std::nullopt;
        if (!path)
            continue;
        auto contents = ns::FileManager::defaultManager().contentsAtPath(*path);
        if (contents.isError())
            continue;
        image = imageWithData(contents.value(), candidateScale);
        if (image)
            break;
    }
    if (!image)
        return nullptr;
    image->m_name = name;
    guard.lock();
    lookup.cache.emplace(name, image);
    return image;
}

std::shared_ptr<Image> Image::copyWithInsets(const EdgeInsets& insets) const
{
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
    if (!(w >= 1 && h >= 1) || w > kMaxDimension || h > kMaxDimension || w * h > double(kMaxPixels))
        return nullptr;
    uint32_t width = uint32_t(w), height = uint32_t(h);
    std::vector<uint32_t> pixels(size_t(width) * height, 0);
    {
        CairoSurface target(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
            CAIRO_FORMAT_ARGB32, int(width), int(height), int(width) * 4));
        CairoContext cr(cairo_create(target.get()));
        auto source = surfaceForImage(*this);
        cairo_scale(cr.get(), double(width) / m_width, double(height) / m_height);
        cairo_set_source_surface(cr.get(), source.get(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_BILINEAR);
        cairo_pattern_set_extend(cairo_get_source(cr.get()), CAIRO_EXTEND_PAD);
        cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr.get());
        cairo_surface_flush(target.get());
    }
    return create(width, height, std::move(pixels), scale);
}

std::shared_ptr<Image> Image::scaledBy(double factor) const
{
    if (!(factor > 0))
        return nullptr;
    return scaledToSize({ size().width * factor, size().height * factor }, m_scale);
}

} // namespace cg
