#include "cg/BitmapContext.h"
#include "cg/Image.h"

#include <cstddef>
#include <cstdint>

// Decodes PNG and JPEG bytes (whole, and to fit a small box), then draws and re-encodes what decoded, as the image
// views and the snapshot code do with pictures from the servers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ns::Data bytes(data, size);
    // Read to fit a small box too, as the remote pictures are: never larger than the box.
    if (auto fitted = cg::Image::decodeToFit(bytes, 37, 11); !fitted.isError()) {
        if (fitted.value()->pixelWidth() > 37 || fitted.value()->pixelHeight() > 11)
            __builtin_trap();
    }
    auto image = cg::Image::decode(bytes);
    if (image.isError())
        return 0;
    auto& decoded = image.value();
    if (decoded->pixelWidth() * uint64_t(decoded->pixelHeight()) <= 256 * 256) {
        if (auto context = cg::BitmapContext::create({ 32, 32 })) {
            context->drawImage(decoded->stretchableImage(2, 2), { 0, 0, 32, 32 });
            (void)context->makeImage()->pngData();
        }
    }
    return 0;
}
