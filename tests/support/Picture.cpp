/*
 * Decodes a PNG with libpng's simplified API into tightly packed RGB bytes and counts exact colour
 * matches in them. Size and pixels are set only after the whole decode succeeded, so a failed read
 * leaves a picture of 0 by 0 with just the reason.
 */
#include "support/Picture.h"

#include <cstring>
#include <png.h>

namespace test {

Picture::Picture(const std::filesystem::path& path)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        m_error = image.message;
        return;
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
        m_error = image.message;
        png_image_free(&image);
        return;
    }
    // The colour channels as stored, alpha left out (as PIL's conversion to RGB does).
    std::vector<uint8_t> pixels(rgba.size() / 4 * 3);
    // Each step reads four bytes and keeps three: the pixel at offset 8 of `rgba` lands at offset
    // 6 of `pixels`.
    for (size_t from = 0, to = 0; from + 3 < rgba.size(); from += 4, to += 3)
        std::memcpy(&pixels[to], &rgba[from], 3);
    m_width = image.width;
    m_height = image.height;
    m_pixels = std::move(pixels);
}

uint64_t Picture::count(RGB colour) const
{
    uint64_t found = 0;
    for (size_t i = 0; i + 2 < m_pixels.size(); i += 3)
        found += m_pixels[i] == colour.red && m_pixels[i + 1] == colour.green && m_pixels[i + 2] == colour.blue;
    return found;
}

RGB colourOf(const std::string& hex)
{
    // "2a8ed0" gives 0x2a = 42, 0x8e = 142 and 0xd0 = 208.
    auto byte = [&](size_t at) { return uint8_t(std::stoul(hex.substr(at, 2), nullptr, 16)); };
    return { byte(0), byte(2), byte(4) };
}

} // namespace test
