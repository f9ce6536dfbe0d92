#include "cg/BitmapContext.h"
#include "cg/Image.h"

#include <cstddef>
#include <cstdint>

// Decodes PNG and JPEG bytes, then draws and re-encodes what decoded, as the image views and the
// snapshot code do with pictures from the servers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ns::Data bytes(data, size);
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
