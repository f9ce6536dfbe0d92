#pragma once

#include "cg/Geometry.h"
#include "cg/PixelVector.h"
#include "ns/Data.h"
#include "ns/Error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cg {

inline constexpr const char* ImageErrorDomain = "cg.image";
enum class ImageError : int64_t {
    UnknownFormat = 1,
    Corrupt = 2,
    TooLarge = 3,
    EncodeFailed = 4,
};

// A decoded picture: premultiplied 32-bit pixels (alpha in the top byte, native order, the
// rasteriser's own layout) at a scale, so a 60x60-pixel image at scale 2 is 30x30 points.
//
// An image is immutable; the pixels are shared between an image and the variants made from it
// (stretchable, scaled to the same pixels). Cap insets, when set, say which edges keep their size
// when the image is drawn into a larger or smaller rectangle (nine-slice drawing); the middle
// stretches.
class Image {
public:
    // Largest width or height, and largest pixel count, a decoder or a context accepts. Anything
    // above is refused before a buffer is allocated.
    static constexpr uint32_t kMaxDimension = 16384;
    static constexpr uint64_t kMaxPixels = 40'000'000;

    // Takes `pixels` (width x height premultiplied ARGB words, row by row).
    static std::shared_ptr<Image> create(
        uint32_t pixelWidth, uint32_t pixelHeight, PixelVector pixels, double scale = 1);

    // Decodes PNG, JPEG (RGB, grey or CMYK) or GIF (its first frame), sniffed from the first bytes.
    // Hostile data gives an error, never a crash or an allocation beyond what the data can describe.
    static ns::ErrorOr<std::shared_ptr<Image>> decode(const ns::Data&, double scale = 1);
    static ns::ErrorOr<std::shared_ptr<Image>> decodePNG(const ns::Data&, double scale = 1);
    static ns::ErrorOr<std::shared_ptr<Image>> decodeJPEG(const ns::Data&, double scale = 1);
    static ns::ErrorOr<std::shared_ptr<Image>> decodeGIF(const ns::Data&, double scale = 1);
    // Decodes PNG, JPEG or GIF into at most `maxPixelWidth` x `maxPixelHeight` pixels, keeping the
    // picture's proportions (never enlarging it). A larger picture is reduced while its rows are
    // read, so it costs the memory of the result and one row, not that of its full size. The limits
    // of decode() hold all the same.
    static ns::ErrorOr<std::shared_ptr<Image>> decodeToFit(
        const ns::Data&, uint32_t maxPixelWidth, uint32_t maxPixelHeight, double scale = 1);
    // The most memory decodeToFit holds while it decodes `data` into that box, from the header alone:
    // the finished pixels and what the decoder keeps besides (rows, sums, and every coefficient of a
    // progressive JPEG, which no reduction makes smaller). A decode never holds more: a JPEG decoder
    // that would is stopped with an error. The errors of decodeToFit for data that is no picture or
    // claims too much.
    static ns::ErrorOr<uint64_t> decodingCost(const ns::Data&, uint32_t maxPixelWidth, uint32_t maxPixelHeight);
    // Nothing for data that is not a picture.
    static std::shared_ptr<Image> imageWithData(const ns::Data&, double scale = 1);
    static std::shared_ptr<Image> imageWithContentsOfFile(const std::string& path);

    // An image of the application's resources (the main bundle), looked up by name with or without
    // its extension, and with a "Bundle.bundle/" folder prefix where the name has one. On a 2x
    // screen "name@2x.png" is preferred; on a pad "name~ipad.png" (and "name@2x~ipad.png") are
    // preferred over the plain names. Images are cached by name for the process, as the platform
    // does. Nothing when no variant exists.
    static std::shared_ptr<Image> named(const std::string& name);
    // Starts decoding pictures named() will be asked for soon on a worker thread. A named() call
    // for one of them takes the worker's result, waiting for it if the decode is under way, or
    // decodes the picture itself if the worker has not come to it yet.
    static void prefetchNamed(const std::vector<std::string>& names);
    // The scale and idiom named() looks variants up for; the device sets them when it starts.
    static void setNamedLookupTraits(double screenScale, bool pad);
    static void clearNamedCacheForTesting();

    uint32_t pixelWidth() const { return m_width; }
    uint32_t pixelHeight() const { return m_height; }
    double scale() const { return m_scale; }
    // The size in points.
    Size size() const { return { m_width / m_scale, m_height / m_scale }; }
    const PixelVector& pixels() const { return *m_pixels; }
    // The pixel at (x, y) unpremultiplied into 0xAARRGGBB; 0 outside the image.
    uint32_t pixelAt(uint32_t x, uint32_t y) const;

    // The resource name the image was loaded by (empty for decoded and drawn images): tests and the
    // view tree printout identify pictures by it.
    const std::string& name() const { return m_name; }
    // The language whose folder of the bundle the named picture came from (a picture with words is
    // drawn once for each language); empty for a picture every language shares.
    const std::string& localization() const { return m_localization; }

    const EdgeInsets& capInsets() const { return m_capInsets; }
    bool hasCapInsets() const { return !m_capInsets.isZero(); }
    // Left and top caps; the right cap is width - left - 1, the bottom cap height - top - 1 (the
    // one-point middle stretches). A cap of 0 stretches that whole axis.
    std::shared_ptr<Image> stretchableImage(int leftCapWidth, int topCapHeight) const;
    int leftCapWidth() const { return int(m_capInsets.left); }
    int topCapHeight() const { return int(m_capInsets.top); }
    std::shared_ptr<Image> resizableImage(const EdgeInsets&) const;

    // The same picture with its pixel count multiplied by `factor` in each direction (bilinear),
    // at the same scale.
    std::shared_ptr<Image> scaledBy(double factor) const;
    // Drawn into `size` points (stretched, aspect not kept) at `scale`.
    std::shared_ptr<Image> scaledToSize(Size, double scale) const;

    // Small: the smaller file, for what is kept or sent. Fast: several times cheaper to write and
    // somewhat larger, for pictures written often and read once (screenshots).
    enum class PNGEffort { Small, Fast };
    ns::ErrorOr<ns::Data> pngData(PNGEffort effort = PNGEffort::Small) const;
    // `quality` from 0 to 1. JPEG has no alpha: translucent pixels come out over black.
    ns::ErrorOr<ns::Data> jpegData(double quality) const;

private:
    Image() = default;
    static ns::ErrorOr<std::shared_ptr<Image>> decodeGIFToFit(
        const ns::Data&, uint32_t maxPixelWidth, uint32_t maxPixelHeight, double scale);
    static ns::ErrorOr<uint64_t> gifDecodingCost(const ns::Data&, uint32_t maxPixelWidth, uint32_t maxPixelHeight);
    static std::shared_ptr<Image> loadNamed(const std::string& name, double scale, bool pad);
    std::shared_ptr<Image> copyWithInsets(const EdgeInsets&) const;

    uint32_t m_width { 0 };
    uint32_t m_height { 0 };
    double m_scale { 1 };
    std::shared_ptr<const PixelVector> m_pixels;
    EdgeInsets m_capInsets;
    std::string m_name;
    std::string m_localization;
};

} // namespace cg
