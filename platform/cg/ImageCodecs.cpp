// PNG and JPEG decoding and encoding for cg::Image, over libpng and libjpeg. Both libraries report
// errors by longjmp; every object with a destructor lives outside the jumping frames.
#include "cg/Image.h"

#include "cg/ImageDecoding.h"
#include "ns/MainThreadChecker.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

namespace cg {

namespace {

    using namespace imagedecoding;

    // PNG ------------------------------------------------------------------------------------------

    struct PNGReadState {
        const uint8_t* data;
        size_t length;
        size_t offset;
        char message[160];
    };

    void pngRead(png_structp png, png_bytep out, png_size_t count)
    {
        auto* state = static_cast<PNGReadState*>(png_get_io_ptr(png));
        if (count > state->length - state->offset)
            png_error(png, "truncated data");
        std::memcpy(out, state->data + state->offset, count);
        state->offset += count;
    }

    void pngError(png_structp png, png_const_charp message)
    {
        auto* state = static_cast<PNGReadState*>(png_get_error_ptr(png));
        std::snprintf(state->message, sizeof state->message, "%s", message);
        png_longjmp(png, 1);
    }

    void pngWarning(png_structp, png_const_charp) { }

    enum class PNGResult { Ok, Corrupt, TooLarge, Whole };

    // Reads the header, refuses dimensions beyond the limits or the data, and sets the transforms
    // that turn every kind of PNG into 8-bit RGBA rows. Leaves by longjmp on failure.
    void preparePNG(png_structp png, png_infop info, PNGReadState& state, volatile PNGResult& result)
    {
        png_set_read_fn(png, &state, pngRead);
        png_set_user_limits(png, Image::kMaxDimension, Image::kMaxDimension);
        png_set_chunk_malloc_max(png, 8 << 20);
        png_read_info(png, info);
        png_uint_32 width = png_get_image_width(png, info);
        png_uint_32 height = png_get_image_height(png, info);
        int colorType = png_get_color_type(png, info);
        int bitDepth = png_get_bit_depth(png, info);
        uint64_t rawRowBytes = (uint64_t(width) * png_get_channels(png, info) * bitDepth + 7) / 8 + 1;
        if (!dimensionsAcceptable(width, height)
            || rawRowBytes * height > uint64_t(state.length) * kMaxDeflateRatio + 4096) {
            result = PNGResult::TooLarge;
            png_error(png, "image too large for its data");
        }
        if (bitDepth == 16)
            png_set_strip_16(png);
        if (colorType == PNG_COLOR_TYPE_PALETTE)
            png_set_palette_to_rgb(png);
        if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8)
            png_set_expand_gray_1_2_4_to_8(png);
        if (png_get_valid(png, info, PNG_INFO_tRNS))
            png_set_tRNS_to_alpha(png);
        if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
            png_set_gray_to_rgb(png);
        png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    }

    void premultiplyRGBA(uint32_t* pixels, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            auto* c = reinterpret_cast<uint8_t*>(pixels + i);
            pixels[i] = premultiply(c[0], c[1], c[2], c[3]);
        }
    }

    // Kept free of C++ objects with destructors: libpng leaves it by longjmp.
    PNGResult readPNG(PNGReadState& state, PixelVector& pixels, uint32_t& outWidth, uint32_t& outHeight)
    {
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
        if (!png)
            return PNGResult::Corrupt;
        png_infop info = png_create_info_struct(png);
        // Volatile: it changes after setjmp and is freed after the jump back.
        png_bytep volatile row = nullptr;
        volatile PNGResult result = PNGResult::Corrupt;
        if (!info) {
            png_destroy_read_struct(&png, nullptr, nullptr);
            return PNGResult::Corrupt;
        }
        if (setjmp(png_jmpbuf(png))) {
            png_free(png, row);
            png_destroy_read_struct(&png, &info, nullptr);
            return result;
        }
        preparePNG(png, info, state, result);
        png_uint_32 width = png_get_image_width(png, info);
        png_uint_32 height = png_get_image_height(png, info);
        int passes = png_set_interlace_handling(png);
        png_read_update_info(png, info);
        if (png_get_rowbytes(png, info) != size_t(width) * 4)
            png_error(png, "unexpected row layout");
        pixels = PixelVector(size_t(width) * height);
        if (passes == 1) {
            // Each row comes whole, once: straight into its place.
            for (png_uint_32 y = 0; y < height; ++y)
                png_read_row(png, reinterpret_cast<png_bytep>(pixels.data() + size_t(y) * width), nullptr);
        } else {
            row = static_cast<png_bytep>(png_malloc(png, size_t(width) * 4));
            // Interlaced images come in several passes over the same rows: keep the RGBA rows in the
            // pixel buffer itself and premultiply at the end.
            for (int pass = 0; pass < passes; ++pass) {
                for (png_uint_32 y = 0; y < height; ++y) {
                    auto* target = reinterpret_cast<png_bytep>(pixels.data() + size_t(y) * width);
                    std::memcpy(row, target, size_t(width) * 4);
                    png_read_row(png, row, nullptr);
                    std::memcpy(target, row, size_t(width) * 4);
                }
            }
        }
        png_read_end(png, nullptr);
        png_free(png, row);
        row = nullptr;
        png_destroy_read_struct(&png, &info, nullptr);
        premultiplyRGBA(pixels.data(), pixels.size());
        outWidth = width;
        outHeight = height;
        return PNGResult::Ok;
    }

    // Reads a PNG reduced to fit the box into `sampler`; answers Whole when the picture fits as it is
    // (or is too small to reduce from its last interlace pass), for readPNG to read it. With `cost`,
    // reads only the header and tells what that read holds at its peak: the result, the library's
    // rows (the current and the previous, unfiltered), an interlaced file's row of passes.
    PNGResult readPNGToFit(PNGReadState& state, uint32_t boxWidth, uint32_t boxHeight, Downsampler& sampler,
        uint32_t& outWidth, uint32_t& outHeight, uint64_t* cost = nullptr)
    {
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
        if (!png)
            return PNGResult::Corrupt;
        png_infop info = png_create_info_struct(png);
        volatile PNGResult result = PNGResult::Corrupt;
        if (!info) {
            png_destroy_read_struct(&png, nullptr, nullptr);
            return PNGResult::Corrupt;
        }
        if (setjmp(png_jmpbuf(png))) {
            png_destroy_read_struct(&png, &info, nullptr);
            return result;
        }
        preparePNG(png, info, state, result);
        png_uint_32 width = png_get_image_width(png, info);
        png_uint_32 height = png_get_image_height(png, info);
        bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
        uint32_t fitWidth, fitHeight;
        fittedSize(width, height, boxWidth, boxHeight, fitWidth, fitHeight);
        bool whole = (fitWidth == width && fitHeight == height) || (interlaced && height < 2);
        if (cost) {
            *cost = 2 * (uint64_t(width) * 8 + 1) + (interlaced ? uint64_t(width) * 4 : 0) + kDecoderFixedBytes
                + (whole ? uint64_t(width) * height * 4 : downsamplerBytes(width, fitWidth, fitHeight));
            png_destroy_read_struct(&png, &info, nullptr);
            return PNGResult::Ok;
        }
        if (whole) {
            png_destroy_read_struct(&png, &info, nullptr);
            return PNGResult::Whole;
        }
        // Without the library's interlace handling an interlaced file gives each pass as a picture of
        // its own. The last pass holds every pixel of the odd rows, which is enough for a picture
        // shown at half its size or less; the earlier passes are read past.
        png_read_update_info(png, info);
        if (png_get_rowbytes(png, info) != size_t(width) * 4)
            png_error(png, "unexpected row layout");
        sampler.start(width, height, fitWidth, fitHeight);
        auto* row = reinterpret_cast<png_bytep>(sampler.row());
        if (!interlaced) {
            for (png_uint_32 y = 0; y < height; ++y) {
                png_read_row(png, row, nullptr);
                premultiplyRGBA(sampler.row(), width);
                sampler.addRow(y);
            }
        } else {
            for (int pass = 0; pass < 7; ++pass) {
                png_uint_32 rows = PNG_PASS_ROWS(height, pass);
                if (rows == 0 || PNG_PASS_COLS(width, pass) == 0)
                    continue;
                for (png_uint_32 i = 0; i < rows; ++i) {
                    png_read_row(png, row, nullptr);
                    if (pass == 6) {
                        premultiplyRGBA(sampler.row(), width);
                        sampler.addRow(2 * i + 1);
                    }
                }
            }
        }
        png_read_end(png, nullptr);
        png_destroy_read_struct(&png, &info, nullptr);
        outWidth = fitWidth;
        outHeight = fitHeight;
        return PNGResult::Ok;
    }

    void pngWrite(png_structp png, png_bytep bytes, png_size_t count)
    {
        static_cast<ns::Data*>(png_get_io_ptr(png))->append(bytes, count);
    }

    void pngFlush(png_structp) { }

    bool writePNG(const uint8_t* rgba, uint32_t width, uint32_t height, Image::PNGEffort effort, ns::Data& out)
    {
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, pngWarning);
        if (!png)
            return false;
        png_infop info = png_create_info_struct(png);
        if (!info || setjmp(png_jmpbuf(png))) {
            png_destroy_write_struct(&png, &info);
            return false;
        }
        png_set_write_fn(png, &out, pngWrite, pngFlush);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
            PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (effort == Image::PNGEffort::Fast) {
            // One filter instead of trying all five on every row, and the quickest deflate.
            png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
            png_set_compression_level(png, 1);
        } else {
            png_set_compression_level(png, 6);
        }
        png_write_info(png, info);
        for (uint32_t y = 0; y < height; ++y)
            png_write_row(png, const_cast<png_bytep>(rgba + size_t(y) * width * 4));
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        return true;
    }

    // JPEG -----------------------------------------------------------------------------------------

    // Turns rows of CMYK bytes, as the decoder gives them, into opaque pixels in place. Files with
    // the Adobe marker (nearly all CMYK files) store the inks inverted.
    void cmykToPixels(uint32_t* pixels, size_t count, bool inverted)
    {
        for (size_t i = 0; i < count; ++i) {
            auto* ink = reinterpret_cast<const uint8_t*>(pixels + i);
            uint32_t c = ink[0], m = ink[1], y = ink[2], k = ink[3];
            if (!inverted) {
                c = 255 - c;
                m = 255 - m;
                y = 255 - y;
                k = 255 - k;
            }
            // Now the light each ink lets through: a channel is the product of its two.
            auto channel = [k](uint32_t light) { return (light * k + 127) / 255; };
            pixels[i] = 0xff000000u | (channel(c) << 16) | (channel(m) << 8) | channel(y);
        }
    }

    // How a JPEG is read, from its header alone: reduced or whole, the decoder's scaling, and the
    // bytes the decoder holds while it reads besides the finished pixels.
    struct JPEGPlan {
        bool whole { true };
        uint32_t fitWidth { 0 };
        uint32_t fitHeight { 0 };
        unsigned denominator { 1 };
        uint64_t decoderBytes { 0 };
        uint64_t resultBytes { 0 };
    };

    uint64_t roundedUp(uint64_t value, uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

    // Called after the header is read and found acceptable.
    JPEGPlan planJPEG(const jpeg_decompress_struct& info, bool toFit, uint32_t boxWidth, uint32_t boxHeight)
    {
        JPEGPlan plan;
        plan.fitWidth = info.image_width;
        plan.fitHeight = info.image_height;
        if (toFit) {
            fittedSize(info.image_width, info.image_height, boxWidth, boxHeight, plan.fitWidth, plan.fitHeight);
            plan.whole = plan.fitWidth == info.image_width && plan.fitHeight == info.image_height;
        }
        if (!plan.whole) {
            plan.denominator = 8;
            while (plan.denominator > 1
                && ((info.image_width + plan.denominator - 1) / plan.denominator < plan.fitWidth
                    || (info.image_height + plan.denominator - 1) / plan.denominator < plan.fitHeight))
                plan.denominator /= 2;
        }
        // A progressive file keeps every coefficient of every component from its first scan to its
        // last, whatever the scale it is read at; a sequential one a row of blocks. Each component
        // also keeps a few rows of samples for upsampling, at its full width.
        uint64_t coefficients = 0, samples = 0;
        for (int c = 0; c < info.num_components; ++c) {
            const auto& component = info.comp_info[c];
            uint64_t across = roundedUp(component.width_in_blocks, std::max(component.h_samp_factor, 1));
            uint64_t down = info.progressive_mode
                ? roundedUp(component.height_in_blocks, std::max(component.v_samp_factor, 1))
                : uint64_t(std::max(component.v_samp_factor, 1));
            coefficients += across * down * sizeof(JBLOCK);
            samples += across * DCTSIZE * uint64_t(std::max(info.max_v_samp_factor, 1)) * DCTSIZE * 4;
        }
        uint64_t scaledWidth = (uint64_t(info.image_width) + plan.denominator - 1) / plan.denominator;
        plan.decoderBytes = coefficients + samples + scaledWidth * 4 * 2 + kDecoderFixedBytes;
        plan.resultBytes = plan.whole ? uint64_t(info.image_width) * info.image_height * 4
                                      : downsamplerBytes(scaledWidth, plan.fitWidth, plan.fitHeight);
        return plan;
    }

    struct JPEGError {
        jpeg_error_mgr manager;
        jmp_buf jump;
    };

    void jpegErrorExit(j_common_ptr info) { longjmp(reinterpret_cast<JPEGError*>(info->err)->jump, 1); }
    void jpegSilent(j_common_ptr) { }

    // Data that ends before its picture does is refused: the decoder would make up the rest grey.
    void jpegWarning(j_common_ptr info, int level)
    {
        if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF)
            jpegErrorExit(info);
    }

    enum class JPEGResult { Ok, Corrupt, TooLarge, Whole };

    // Reads the header and refuses dimensions beyond the limits or the data. Leaves by longjmp.
    void readJPEGHeader(jpeg_decompress_struct& info, const uint8_t* data, size_t length, volatile JPEGResult& result)
    {
        jpeg_mem_src(&info, data, length);
        if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK)
            jpegErrorExit(reinterpret_cast<j_common_ptr>(&info));
        // Every 8x8 block costs at least one bit of the data (in the first scan of a progressive file
        // too), so a header that claims more blocks than that is lying; a progressive file also
        // keeps every coefficient in memory and walks them once per scan, so it gets no slack.
        uint64_t blocks = (uint64_t(info.image_width) + 7) / 8 * ((uint64_t(info.image_height) + 7) / 8);
        uint64_t allowed = uint64_t(length) * 8 + (info.progressive_mode ? 0 : 16384);
        if (!dimensionsAcceptable(info.image_width, info.image_height) || blocks > allowed) {
            result = JPEGResult::TooLarge;
            jpegErrorExit(reinterpret_cast<j_common_ptr>(&info));
        }
    }

    // Reads a JPEG whole into `pixels`, or, with a sampler, reduced to fit the box (answering Whole
    // when it fits as it is). A reduced read lets the decoder scale by 1/2, 1/4 or 1/8 first. With
    // `planOnly`, reads only the header and hands out the plan of that read.
    JPEGResult readJPEG(const uint8_t* data, size_t length, PixelVector& pixels, uint32_t& outWidth,
        uint32_t& outHeight, Downsampler* sampler = nullptr, uint32_t boxWidth = 0, uint32_t boxHeight = 0,
        JPEGPlan* planOnly = nullptr)
    {
        jpeg_decompress_struct info;
        JPEGError error;
        info.err = jpeg_std_error(&error.manager);
        error.manager.error_exit = jpegErrorExit;
        error.manager.output_message = jpegSilent;
        error.manager.emit_message = jpegWarning;
        volatile JPEGResult result = JPEGResult::Corrupt;
        if (setjmp(error.jump)) {
            jpeg_destroy_decompress(&info);
            return result;
        }
        jpeg_create_decompress(&info);
        readJPEGHeader(info, data, length, result);
        auto plan = planJPEG(info, sampler != nullptr, boxWidth, boxHeight);
        if (planOnly) {
            *planOnly = plan;
            jpeg_destroy_decompress(&info);
            return JPEGResult::Ok;
        }
        if (sampler && plan.whole) {
            jpeg_destroy_decompress(&info);
            return JPEGResult::Whole;
        }
        // The plan is what the decoder is allowed: its coefficient arrays are refused past it rather
        // than allocated, so that what a caller was told a decode holds is all it holds.
        info.mem->max_memory_to_use = long(std::min<uint64_t>(plan.decoderBytes, 256ull << 20));
        uint32_t fitWidth = plan.fitWidth, fitHeight = plan.fitHeight;
        if (sampler) {
            info.scale_num = 1;
            info.scale_denom = plan.denominator;
        }
        // The decoder writes the rows straight into the image, already in its pixel layout: opaque
        // words with alpha in the top byte. Printers' CMYK comes as four inks, turned into pixels
        // row by row.
        bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
        bool inverted = info.saw_Adobe_marker;
        if (cmyk)
            info.out_color_space = JCS_CMYK;
        else
            info.out_color_space = std::endian::native == std::endian::little ? JCS_EXT_BGRA : JCS_EXT_ARGB;
        jpeg_start_decompress(&info);
        if (info.output_components != 4)
            longjmp(error.jump, 1);
        uint32_t width = info.output_width, height = info.output_height;
        if (sampler) {
            if (width < fitWidth || height < fitHeight)
                longjmp(error.jump, 1);
            sampler->start(width, height, fitWidth, fitHeight);
            JSAMPROW row = reinterpret_cast<JSAMPROW>(sampler->row());
            while (info.output_scanline < height) {
                uint32_t y = info.output_scanline;
                if (jpeg_read_scanlines(&info, &row, 1) == 0)
                    longjmp(error.jump, 1);
                if (cmyk)
                    cmykToPixels(sampler->row(), width, inverted);
                sampler->addRow(y);
            }
            width = fitWidth;
            height = fitHeight;
        } else {
            pixels = PixelVector(size_t(width) * height);
            while (info.output_scanline < height) {
                constexpr JDIMENSION kRowsAtOnce = 16;
                JSAMPROW rows[kRowsAtOnce];
                JDIMENSION count = 0;
                for (; count < kRowsAtOnce && info.output_scanline + count < height; ++count)
                    rows[count]
                        = reinterpret_cast<JSAMPROW>(pixels.data() + size_t(info.output_scanline + count) * width);
                JDIMENSION first = info.output_scanline;
                if (jpeg_read_scanlines(&info, rows, count) == 0)
                    longjmp(error.jump, 1);
                if (cmyk)
                    cmykToPixels(
                        pixels.data() + size_t(first) * width, size_t(info.output_scanline - first) * width, inverted);
            }
        }
        jpeg_finish_decompress(&info);
        jpeg_destroy_decompress(&info);
        outWidth = width;
        outHeight = height;
        return JPEGResult::Ok;
    }

    bool writeJPEG(const uint8_t* rgb, uint32_t width, uint32_t height, int quality, ns::Data& out)
    {
        jpeg_compress_struct info;
        JPEGError error;
        info.err = jpeg_std_error(&error.manager);
        error.manager.error_exit = jpegErrorExit;
        error.manager.output_message = jpegSilent;
        unsigned char* buffer = nullptr;
        unsigned long size = 0;
        if (setjmp(error.jump)) {
            jpeg_destroy_compress(&info);
            std::free(buffer);
            return false;
        }
        jpeg_create_compress(&info);
        jpeg_mem_dest(&info, &buffer, &size);
        info.image_width = width;
        info.image_height = height;
        info.input_components = 3;
        info.in_color_space = JCS_RGB;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, quality, TRUE);
        jpeg_start_compress(&info, TRUE);
        while (info.next_scanline < height) {
            JSAMPROW row = const_cast<JSAMPROW>(rgb + size_t(info.next_scanline) * width * 3);
            jpeg_write_scanlines(&info, &row, 1);
        }
        jpeg_finish_compress(&info);
        jpeg_destroy_compress(&info);
        out.append(buffer, size);
        std::free(buffer);
        return true;
    }

    // The error of a PNG or JPEG read that did not end well.
    ns::Error pngFailure(PNGResult result, const PNGReadState& state)
    {
        if (result == PNGResult::TooLarge)
            return imageError(ImageError::TooLarge, "PNG dimensions beyond the limits or the data");
        return imageError(ImageError::Corrupt, std::string("corrupt PNG: ") + state.message);
    }

    ns::Error jpegFailure(JPEGResult result)
    {
        if (result == JPEGResult::TooLarge)
            return imageError(ImageError::TooLarge, "JPEG dimensions beyond the limits or the data");
        return imageError(ImageError::Corrupt, "corrupt JPEG");
    }

} // namespace

ns::ErrorOr<std::shared_ptr<Image>> Image::decodePNG(const ns::Data& data, double scale)
{
    ns::MainThreadChecker::checkDecode("picture", data.length());
    if (data.length() < 8 || png_sig_cmp(data.bytes(), 0, 8) != 0)
        return imageError(ImageError::UnknownFormat, "not a PNG file");
    PNGReadState state { data.bytes(), data.length(), 0, {} };
    PixelVector pixels;
    uint32_t width = 0, height = 0;
    auto result = readPNG(state, pixels, width, height);
    if (result == PNGResult::Ok)
        return create(width, height, std::move(pixels), scale);
    return pngFailure(result, state);
}

ns::ErrorOr<std::shared_ptr<Image>> Image::decodeJPEG(const ns::Data& data, double scale)
{
    ns::MainThreadChecker::checkDecode("picture", data.length());
    if (data.length() < 3 || data.bytes()[0] != 0xff || data.bytes()[1] != 0xd8 || data.bytes()[2] != 0xff)
        return imageError(ImageError::UnknownFormat, "not a JPEG file");
    PixelVector pixels;
    uint32_t width = 0, height = 0;
    auto result = readJPEG(data.bytes(), data.length(), pixels, width, height);
    if (result == JPEGResult::Ok)
        return create(width, height, std::move(pixels), scale);
    return jpegFailure(result);
}

ns::ErrorOr<std::shared_ptr<Image>> Image::decodeToFit(
    const ns::Data& data, uint32_t maxPixelWidth, uint32_t maxPixelHeight, double scale)
{
    ns::MainThreadChecker::checkDecode("picture", data.length());
    Downsampler sampler;
    uint32_t width = 0, height = 0;
    if (data.length() >= 8 && png_sig_cmp(data.bytes(), 0, 8) == 0) {
        PNGReadState state { data.bytes(), data.length(), 0, {} };
        auto result = readPNGToFit(state, maxPixelWidth, maxPixelHeight, sampler, width, height);
        if (result == PNGResult::Ok)
            return create(width, height, sampler.finish(), scale);
        if (result == PNGResult::Whole)
            return decodePNG(data, scale);
        return pngFailure(result, state);
    }
    if (data.length() >= 3 && data.bytes()[0] == 0xff && data.bytes()[1] == 0xd8 && data.bytes()[2] == 0xff) {
        PixelVector unused;
        auto result
            = readJPEG(data.bytes(), data.length(), unused, width, height, &sampler, maxPixelWidth, maxPixelHeight);
        if (result == JPEGResult::Ok)
            return create(width, height, sampler.finish(), scale);
        if (result == JPEGResult::Whole)
            return decodeJPEG(data, scale);
        return jpegFailure(result);
    }
    if (isGIF(data))
        return decodeGIFToFit(data, maxPixelWidth, maxPixelHeight, scale);
    return imageError(ImageError::UnknownFormat, "not a PNG, JPEG or GIF file");
}

ns::ErrorOr<uint64_t> Image::decodingCost(const ns::Data& data, uint32_t maxPixelWidth, uint32_t maxPixelHeight)
{
    Downsampler unused;
    uint32_t width = 0, height = 0;
    if (data.length() >= 8 && png_sig_cmp(data.bytes(), 0, 8) == 0) {
        PNGReadState state { data.bytes(), data.length(), 0, {} };
        uint64_t cost = 0;
        auto result = readPNGToFit(state, maxPixelWidth, maxPixelHeight, unused, width, height, &cost);
        if (result == PNGResult::Ok)
            return cost;
        return pngFailure(result, state);
    }
    if (data.length() >= 3 && data.bytes()[0] == 0xff && data.bytes()[1] == 0xd8 && data.bytes()[2] == 0xff) {
        PixelVector none;
        JPEGPlan plan;
        auto result
            = readJPEG(data.bytes(), data.length(), none, width, height, &unused, maxPixelWidth, maxPixelHeight, &plan);
        if (result == JPEGResult::Ok)
            return plan.decoderBytes + plan.resultBytes;
        return jpegFailure(result);
    }
    if (isGIF(data))
        return gifDecodingCost(data, maxPixelWidth, maxPixelHeight);
    return imageError(ImageError::UnknownFormat, "not a PNG, JPEG or GIF file");
}

ns::ErrorOr<ns::Data> Image::pngData(PNGEffort effort) const
{
    std::vector<uint8_t> rgba(size_t(m_width) * m_height * 4);
    for (size_t i = 0; i < m_pixels->size(); ++i)
        unpremultiply((*m_pixels)[i], &rgba[i * 4]);
    ns::Data out;
    if (!writePNG(rgba.data(), m_width, m_height, effort, out))
        return imageError(ImageError::EncodeFailed, "PNG encoding failed");
    return out;
}

ns::ErrorOr<ns::Data> Image::jpegData(double quality) const
{
    std::vector<uint8_t> rgb(size_t(m_width) * m_height * 3);
    for (size_t i = 0; i < m_pixels->size(); ++i) {
        uint32_t p = (*m_pixels)[i];
        rgb[i * 3] = (p >> 16) & 0xff;
        rgb[i * 3 + 1] = (p >> 8) & 0xff;
        rgb[i * 3 + 2] = p & 0xff;
    }
    int q = int(std::lround(std::clamp(quality, 0.0, 1.0) * 100));
    ns::Data out;
    if (!writeJPEG(rgb.data(), m_width, m_height, std::max(q, 1), out))
        return imageError(ImageError::EncodeFailed, "JPEG encoding failed");
    return out;
}

uint32_t Image::pixelAt(uint32_t x, uint32_t y) const
{
    if (x >= m_width || y >= m_height)
        return 0;
    uint8_t c[4];
    unpremultiply((*m_pixels)[size_t(y) * m_width + x], c);
    return (uint32_t(c[3]) << 24) | (uint32_t(c[0]) << 16) | (uint32_t(c[1]) << 8) | c[2];
}

} // namespace cg
