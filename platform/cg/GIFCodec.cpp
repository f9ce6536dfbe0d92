// GIF decoding for cg::Image over giflib: the first frame of a file, whole or reduced to fit a box.
#include "cg/Image.h"

#include "cg/ImageDecoding.h"

#include <gif_lib.h>
#include <memory>

namespace cg {

namespace imagedecoding {

    bool isGIF(const ns::Data& data)
    {
        return data.length() >= 6
            && (std::memcmp(data.bytes(), "GIF87a", 6) == 0 || std::memcmp(data.bytes(), "GIF89a", 6) == 0);
    }

} // namespace imagedecoding

namespace {

    using namespace imagedecoding;

    // A GIF's pixels come from LZW codes of at most 12 bits, each standing for at most 4096 pixels:
    // a picture that claims more pixels than its bytes can hold is lying about its size.
    constexpr uint64_t kMaxGIFPixelsPerByte = 4096 * 8 / 12 + 1;

    struct GIFReadState {
        const uint8_t* data;
        size_t length;
        size_t offset;
    };

    int gifRead(GifFileType* gif, GifByteType* out, int count)
    {
        auto* state = static_cast<GIFReadState*>(gif->UserData);
        size_t n = std::min<size_t>(size_t(std::max(count, 0)), state->length - state->offset);
        std::memcpy(out, state->data + state->offset, n);
        state->offset += n;
        return int(n);
    }

    struct GIFCloser {
        void operator()(GifFileType* gif) const
        {
            int error = 0;
            DGifCloseFile(gif, &error);
        }
    };

    enum class GIFResult { Ok, Corrupt, TooLarge };

    // Reads the first frame of a GIF (an animation shows its first picture) onto its canvas, the
    // rest transparent: whole into `pixels`, or, with a sampler, reduced to fit the box. The rows of
    // an interlaced frame read to fit come from its last pass (every odd row), as with PNG.
    GIFResult readGIF(const ns::Data& data, PixelVector& pixels, uint32_t& outWidth, uint32_t& outHeight,
        Downsampler* sampler = nullptr, uint32_t boxWidth = 0, uint32_t boxHeight = 0)
    {
        GIFReadState state { data.bytes(), data.length(), 0 };
        int error = 0;
        std::unique_ptr<GifFileType, GIFCloser> gif(DGifOpen(&state, gifRead, &error));
        if (!gif)
            return GIFResult::Corrupt;
        int transparent = NO_TRANSPARENT_COLOR;
        while (true) {
            GifRecordType type;
            if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR)
                return GIFResult::Corrupt;
            if (type == IMAGE_DESC_RECORD_TYPE)
                break;
            if (type != EXTENSION_RECORD_TYPE)
                return GIFResult::Corrupt; // ended without a picture
            int code = 0;
            GifByteType* extension = nullptr;
            if (DGifGetExtension(gif.get(), &code, &extension) == GIF_ERROR)
                return GIFResult::Corrupt;
            if (code == GRAPHICS_EXT_FUNC_CODE && extension && extension[0] >= 4) {
                GraphicsControlBlock control;
                if (DGifExtensionToGCB(extension[0], extension + 1, &control) == GIF_OK)
                    transparent = control.TransparentColor;
            }
            while (extension) {
                if (DGifGetExtensionNext(gif.get(), &extension) == GIF_ERROR)
                    return GIFResult::Corrupt;
            }
        }
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR)
            return GIFResult::Corrupt;
        const GifImageDesc& frame = gif->Image;
        const ColorMapObject* colours = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
        if (!colours || frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0)
            return GIFResult::Corrupt;
        uint32_t left = uint32_t(frame.Left), top = uint32_t(frame.Top);
        uint32_t frameWidth = uint32_t(frame.Width), frameHeight = uint32_t(frame.Height);
        // A frame reaching past the canvas widens it, as viewers do.
        uint64_t width = std::max<uint64_t>(uint64_t(std::max(gif->SWidth, 0)), uint64_t(left) + frameWidth);
        uint64_t height = std::max<uint64_t>(uint64_t(std::max(gif->SHeight, 0)), uint64_t(top) + frameHeight);
        if (!dimensionsAcceptable(width, height)
            || uint64_t(frameWidth) * frameHeight > uint64_t(data.length()) * kMaxGIFPixelsPerByte)
            return GIFResult::TooLarge;
        // The canvas beyond the frame costs no data: it may be as large as the frame's own data allows.
        if (width * height > uint64_t(data.length()) * kMaxGIFPixelsPerByte + (uint64_t(1) << 16))
            return GIFResult::TooLarge;
        uint32_t palette[256] = {};
        for (int i = 0; i < std::min(colours->ColorCount, 256); ++i) {
            auto& c = colours->Colors[i];
            palette[i]
                = i == transparent ? 0 : 0xff000000u | (uint32_t(c.Red) << 16) | (uint32_t(c.Green) << 8) | c.Blue;
        }
        std::vector<GifPixelType> line(frameWidth);
        auto place = [&](uint32_t* row) {
            for (uint32_t x = 0; x < frameWidth; ++x)
                row[left + x] = palette[line[x]];
        };
        bool interlaced = frame.Interlace && frameHeight >= 2;
        uint32_t fitWidth = uint32_t(width), fitHeight = uint32_t(height);
        if (sampler)
            fittedSize(uint32_t(width), uint32_t(height), boxWidth, boxHeight, fitWidth, fitHeight);
        if (!sampler || (fitWidth == width && fitHeight == height)) {
            pixels = PixelVector(size_t(width * height), 0);
            // The rows of each pass of an interlaced frame: first row and step.
            static constexpr uint32_t kPasses[4][2] = { { 0, 8 }, { 4, 8 }, { 2, 4 }, { 1, 2 } };
            for (int pass = 0; pass < (interlaced ? 4 : 1); ++pass) {
                uint32_t first = interlaced ? kPasses[pass][0] : 0, step = interlaced ? kPasses[pass][1] : 1;
                for (uint32_t y = first; y < frameHeight; y += step) {
                    if (DGifGetLine(gif.get(), line.data(), int(frameWidth)) == GIF_ERROR)
                        return GIFResult::Corrupt;
                    place(pixels.data() + size_t(top + y) * width);
                }
            }
            outWidth = uint32_t(width);
            outHeight = uint32_t(height);
            return GIFResult::Ok;
        }
        sampler->start(uint32_t(width), uint32_t(height), fitWidth, fitHeight);
        uint32_t* row = sampler->row();
        auto clear = [&] { std::fill(row, row + width, 0u); };
        for (uint32_t y = 0; y < top; ++y) {
            clear();
            sampler->addRow(y);
        }
        if (interlaced) {
            // Passes one to three hold the even rows: read past them.
            for (uint32_t y = 0; y < frameHeight; y += 2) {
                if (DGifGetLine(gif.get(), line.data(), int(frameWidth)) == GIF_ERROR)
                    return GIFResult::Corrupt;
            }
        }
        for (uint32_t y = interlaced ? 1 : 0; y < frameHeight; y += interlaced ? 2 : 1) {
            if (DGifGetLine(gif.get(), line.data(), int(frameWidth)) == GIF_ERROR)
                return GIFResult::Corrupt;
            clear();
            place(row);
            sampler->addRow(top + y);
        }
        for (uint32_t y = top + frameHeight; y < height; ++y) {
            clear();
            sampler->addRow(y);
        }
        outWidth = fitWidth;
        outHeight = fitHeight;
        return GIFResult::Ok;
    }

} // namespace

ns::ErrorOr<std::shared_ptr<Image>> Image::decodeGIF(const ns::Data& data, double scale)
{
    if (!isGIF(data))
        return imageError(ImageError::UnknownFormat, "not a GIF file");
    PixelVector pixels;
    uint32_t width = 0, height = 0;
    switch (readGIF(data, pixels, width, height)) {
    case GIFResult::Ok:
        return create(width, height, std::move(pixels), scale);
    case GIFResult::TooLarge:
        return imageError(ImageError::TooLarge, "GIF dimensions beyond the limits or the data");
    case GIFResult::Corrupt:
        break;
    }
    return imageError(ImageError::Corrupt, "corrupt GIF");
}

ns::ErrorOr<std::shared_ptr<Image>> Image::decodeGIFToFit(
    const ns::Data& data, uint32_t maxPixelWidth, uint32_t maxPixelHeight, double scale)
{
    Downsampler sampler;
    PixelVector whole;
    uint32_t width = 0, height = 0;
    switch (readGIF(data, whole, width, height, &sampler, maxPixelWidth, maxPixelHeight)) {
    case GIFResult::Ok:
        return create(width, height, whole.empty() ? sampler.finish() : std::move(whole), scale);
    case GIFResult::TooLarge:
        return imageError(ImageError::TooLarge, "GIF dimensions beyond the limits or the data");
    case GIFResult::Corrupt:
        break;
    }
    return imageError(ImageError::Corrupt, "corrupt GIF");
}

} // namespace cg
