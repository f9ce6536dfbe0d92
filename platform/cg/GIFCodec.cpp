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

    // The first frame of a GIF (an animation shows its first picture), its header read: where it lies
    // on its canvas, and the canvas, refused beyond the limits or what the data can describe.
    struct GIFFrame {
        GIFReadState state {};
        std::unique_ptr<GifFileType, GIFCloser> gif;
        int transparent { NO_TRANSPARENT_COLOR };
        const ColorMapObject* colours { nullptr };
        uint32_t left { 0 }, top { 0 }, frameWidth { 0 }, frameHeight { 0 };
        uint64_t width { 0 }, height { 0 };
        bool interlaced { false };
    };

    GIFResult openFrame(const ns::Data& data, GIFFrame& frame)
    {
        frame.state = { data.bytes(), data.length(), 0 };
        int error = 0;
        frame.gif.reset(DGifOpen(&frame.state, gifRead, &error));
        auto* gif = frame.gif.get();
        if (!gif)
            return GIFResult::Corrupt;
        while (true) {
            GifRecordType type;
            if (DGifGetRecordType(gif, &type) == GIF_ERROR)
                return GIFResult::Corrupt;
            if (type == IMAGE_DESC_RECORD_TYPE)
                break;
            if (type != EXTENSION_RECORD_TYPE)
                return GIFResult::Corrupt; // ended without a picture
            int code = 0;
            GifByteType* extension = nullptr;
            if (DGifGetExtension(gif, &code, &extension) == GIF_ERROR)
                return GIFResult::Corrupt;
            if (code == GRAPHICS_EXT_FUNC_CODE && extension && extension[0] >= 4) {
                GraphicsControlBlock control;
                if (DGifExtensionToGCB(extension[0], extension + 1, &control) == GIF_OK)
                    frame.transparent = control.TransparentColor;
            }
            while (extension) {
                if (DGifGetExtensionNext(gif, &extension) == GIF_ERROR)
                    return GIFResult::Corrupt;
            }
        }
        if (DGifGetImageDesc(gif) == GIF_ERROR)
            return GIFResult::Corrupt;
        const GifImageDesc& image = gif->Image;
        frame.colours = image.ColorMap ? image.ColorMap : gif->SColorMap;
        if (!frame.colours || image.Width <= 0 || image.Height <= 0 || image.Left < 0 || image.Top < 0)
            return GIFResult::Corrupt;
        frame.left = uint32_t(image.Left);
        frame.top = uint32_t(image.Top);
        frame.frameWidth = uint32_t(image.Width);
        frame.frameHeight = uint32_t(image.Height);
        // A frame reaching past the canvas widens it, as viewers do.
        frame.width = std::max<uint64_t>(uint64_t(std::max(gif->SWidth, 0)), uint64_t(frame.left) + frame.frameWidth);
        frame.height = std::max<uint64_t>(uint64_t(std::max(gif->SHeight, 0)), uint64_t(frame.top) + frame.frameHeight);
        if (!dimensionsAcceptable(frame.width, frame.height)
            || uint64_t(frame.frameWidth) * frame.frameHeight > uint64_t(data.length()) * kMaxGIFPixelsPerByte)
            return GIFResult::TooLarge;
        // The canvas beyond the frame costs no data: it may be as large as the frame's own data allows.
        if (frame.width * frame.height > uint64_t(data.length()) * kMaxGIFPixelsPerByte + (uint64_t(1) << 16))
            return GIFResult::TooLarge;
        frame.interlaced = image.Interlace && frame.frameHeight >= 2;
        return GIFResult::Ok;
    }

    // Reads the first frame of a GIF onto its canvas, the rest transparent: whole into `pixels`, or,
    // with a sampler, reduced to fit the box. The rows of an interlaced frame read to fit come from
    // its last pass (every odd row), as with PNG.
    GIFResult readGIF(const ns::Data& data, PixelVector& pixels, uint32_t& outWidth, uint32_t& outHeight,
        Downsampler* sampler = nullptr, uint32_t boxWidth = 0, uint32_t boxHeight = 0)
    {
        GIFFrame opened;
        if (auto result = openFrame(data, opened); result != GIFResult::Ok)
            return result;
        GifFileType* gif = opened.gif.get();
        int transparent = opened.transparent;
        const ColorMapObject* colours = opened.colours;
        uint32_t left = opened.left, top = opened.top;
        uint32_t frameWidth = opened.frameWidth, frameHeight = opened.frameHeight;
        uint64_t width = opened.width, height = opened.height;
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
        bool interlaced = opened.interlaced;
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
                    if (DGifGetLine(gif, line.data(), int(frameWidth)) == GIF_ERROR)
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
                if (DGifGetLine(gif, line.data(), int(frameWidth)) == GIF_ERROR)
                    return GIFResult::Corrupt;
            }
        }
        for (uint32_t y = interlaced ? 1 : 0; y < frameHeight; y += interlaced ? 2 : 1) {
            if (DGifGetLine(gif, line.data(), int(frameWidth)) == GIF_ERROR)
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

ns::ErrorOr<uint64_t> Image::gifDecodingCost(const ns::Data& data, uint32_t maxPixelWidth, uint32_t maxPixelHeight)
{
    GIFFrame opened;
    switch (openFrame(data, opened)) {
    case GIFResult::Ok:
        break;
    case GIFResult::TooLarge:
        return imageError(ImageError::TooLarge, "GIF dimensions beyond the limits or the data");
    case GIFResult::Corrupt:
        return imageError(ImageError::Corrupt, "corrupt GIF");
    }
    uint32_t fitWidth, fitHeight;
    fittedSize(uint32_t(opened.width), uint32_t(opened.height), maxPixelWidth, maxPixelHeight, fitWidth, fitHeight);
    bool whole = fitWidth == opened.width && fitHeight == opened.height;
    // The frame's row of colour indices and the decoder's code tables, besides the result.
    return uint64_t(opened.frameWidth) + kDecoderFixedBytes
        + (whole ? opened.width * opened.height * 4 : downsamplerBytes(opened.width, fitWidth, fitHeight));
}

} // namespace cg
