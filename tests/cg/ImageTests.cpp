/*
 * Checks how cg::Image decodes, encodes, looks up, scales and stretches pictures, with PIL, run
 * through Python, as the outside reference for file formats. The format tests have a Python script
 * write files into a temporary folder, decode them with Image, and compare the two views as
 * "AARRGGBB" words, near() allowing a stated rounding per channel. The lookup tests build a small
 * application folder and point the main bundle at it; the drawing tests render into a
 * BitmapContext and look at its pixels. The bundle path, lookup traits, named-picture cache and
 * stretched-image switch outlive a single call, so tests set them before use and finish with the
 * path empty and the switch on.
 */
#include "cg/BitmapContext.h"
#include "cg/Image.h"
#include "cg/Path.h"
#include "ns/Bundle.h"

#include "../support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <thread>

using namespace cg;

namespace {

ns::Data dataOf(const std::string& bytes) { return ns::Data::fromString(bytes); }

std::string stringOf(const ns::Data& data) { return data.toString(); }

// Every pixel as "AARRGGBB" words, one line per row.
std::string dumpPixels(const Image& image)
{
    // The layout must match what kPILDump prints, down to the space after the last word of a row
    // and the newline after the last row, because some tests compare the two texts whole. The size
    // line is not part of this dump; callers put it in front.
    std::ostringstream out;
    for (uint32_t y = 0; y < image.pixelHeight(); ++y) {
        for (uint32_t x = 0; x < image.pixelWidth(); ++x) {
            // Eight hex digits, the space and the terminating null fill these ten bytes exactly,
            // so a longer format needs a larger buffer.
            char word[10];
            std::snprintf(word, sizeof word, "%08x ", image.pixelAt(x, y));
            out << word;
        }
        out << "\n";
    }
    return out.str();
}

// PIL's view of an image file: the same dump, from RGBA.
constexpr const char* kPILDump = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert('RGBA')
w, h = im.size
px = im.load()
out = []
for y in range(h):
    out.append(''.join('%02x%02x%02x%02x ' % (px[x, y][3], px[x, y][0], px[x, y][1], px[x, y][2]) for x in range(w)))
print(w, h)
print('\n'.join(out))
)";

// Channels are signed so that near() can subtract them in either order; with unsigned fields a
// difference of -1 would wrap to a huge number.
struct Pixel {
    int a, r, g, b;
};

// Takes alpha from the top byte and blue from the lowest: 0x800080ff becomes a 128, r 0, g 128, b
// 255.
Pixel split(uint32_t p) { return { int(p >> 24), int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff) }; }

::testing::AssertionResult near(uint32_t actual, uint32_t expected, int tolerance)
{
    // Each channel has to be within the tolerance by itself, alpha included; differences are not
    // added up. With a tolerance of 2, 0xff020202 is near 0xff000000 although three channels are
    // off, while 0xff030000 is not.
    Pixel a = split(actual), e = split(expected);
    if (std::abs(a.a - e.a) <= tolerance && std::abs(a.r - e.r) <= tolerance && std::abs(a.g - e.g) <= tolerance
        && std::abs(a.b - e.b) <= tolerance)
        return ::testing::AssertionSuccess();
    // The message takes 36 bytes with its null for a tolerance of three digits, the ± sign
    // counting as two in UTF-8, so 64 leaves room.
    char text[64];
    std::snprintf(text, sizeof text, "%08x, expected %08x (±%d)", actual, expected, tolerance);
    return ::testing::AssertionFailure() << text;
}

} // namespace

// Goes the opposite way to the decoding tests: the picture is drawn and encoded here, and PIL is
// the one to read it. Comparing with dumpPixels() shows that the file holds what the image
// reports, and the fixed samples at the end show that the image itself holds the right colours,
// which two equal dumps could not.
TEST(Image, PNGWrittenHereReadsBackInPILWithTheSamePixels)
{
    test::TempDir dir;
    // Sizes are in points and the second argument is pixels per point, so 10 x 6 at scale 2 makes
    // the 20 x 12 pixels expected below.
    auto context = BitmapContext::create({ 10, 6 }, 2);
    ASSERT_TRUE(context);
    context->setFillColor({ 1, 0, 0, 1 });
    context->fillRect({ 0, 0, 5, 3 });
    context->setFillColor({ 0, 0.5, 1, 0.5 });
    context->fillRect({ 5, 0, 5, 3 });
    context->setFillColor(Color::white(0.25, 1));
    context->fillRect({ 0, 3, 10, 3 });
    auto image = context->makeImage();
    EXPECT_EQ(image->pixelWidth(), 20u);
    EXPECT_EQ(image->size(), (Size { 10, 6 }));
    auto png = image->pngData();
    ASSERT_FALSE(png.isError());
    test::writeFile(dir / "out.png", stringOf(png.value()));

    // The size line is written out by hand as kPILDump prints it, so a file of the wrong size
    // fails the comparison too.
    std::string ours = "20 12\n" + dumpPixels(*image);
    EXPECT_EQ(test::python(kPILDump, { (dir / "out.png").string() }), ours);
    // Known solid areas: opaque red, half-transparent azure (premultiplied storage rounds), dark grey.
    EXPECT_TRUE(near(image->pixelAt(1, 1), 0xffff0000, 0));
    // Pixel (15, 2) is point (7.5, 1), inside the right-hand rectangle that starts at x = 5. Alpha
    // and green of 0.5 give 127.5, about 0x80, and pixelAt() is expected to give the colour with
    // the alpha divided back out.
    EXPECT_TRUE(near(image->pixelAt(15, 2), 0x800080ff, 2));
    // Pixel (3, 10) is point (1.5, 5), in the band that starts at y = 3; 0.25 of 255 is 63.75,
    // which rounds to 64, or 0x40.
    EXPECT_TRUE(near(image->pixelAt(3, 10), 0xff404040, 1));
}

TEST(Image, DecodesPNGsAndJPEGsWrittenByPIL)
{
    test::TempDir dir;
    // A table of encodings PIL writes: colour types, bit depths, interlacing, palette transparency.
    test::python(R"(
import sys, os
from PIL import Image
d = sys.argv[1]
base = Image.new('RGBA', (37, 23))
px = base.load()
for y in range(23):
    for x in range(37):
        px[x, y] = ((x * 7) % 256, (y * 11) % 256, (x * y) % 256, 255 if x < 30 else (x * 20) % 256)
base.save(os.path.join(d, 'rgba.png'))
base.convert('RGB').save(os.path.join(d, 'rgb.png'))
base.convert('L').save(os.path.join(d, 'gray.png'))
base.convert('LA').save(os.path.join(d, 'gray-alpha.png'))
base.convert('RGB').save(os.path.join(d, 'interlaced.png'), interlace=1)
base.convert('RGB').convert('P', palette=Image.ADAPTIVE, colors=16).save(os.path.join(d, 'palette.png'))
base.convert('RGB').save(os.path.join(d, 'photo.jpg'), quality=95)
)",
        { dir.path().string() });
    // PNGs are compared here word by word; the JPEG has its own loop below, because its loss is
    // spread over all pixels and does not depend on alpha.
    for (const char* name : { "rgba.png", "rgb.png", "gray.png", "gray-alpha.png", "interlaced.png", "palette.png" }) {
        SCOPED_TRACE(name);
        auto image = Image::decode(dataOf(test::readFile(dir / name)));
        ASSERT_FALSE(image.isError()) << image.error().description();
        std::string pil = test::python(kPILDump, { (dir / name).string() });
        std::string ours = std::to_string(image.value()->pixelWidth()) + " "
            + std::to_string(image.value()->pixelHeight()) + "\n" + dumpPixels(*image.value());
        // Premultiplied storage loses precision in proportion to the transparency; the rest is exact.
        std::istringstream a(pil), b(ours);
        std::string wa, wb;
        int differences = 0;
        while (a >> wa && b >> wb) {
            // The two size numbers at the head of each dump are shorter than eight characters and
            // are passed over here; the size is checked after the loop. That check also matters
            // because the loop ends with the shorter dump.
            if (wa.size() != 8)
                continue;
            uint32_t pa = std::stoul(wa, nullptr, 16), pb = std::stoul(wb, nullptr, 16);
            uint32_t alpha = pa >> 24;
            // The allowance follows the alpha, in whole-number division: opaque pixels get 255 /
            // 255 + 1 = 2, and column 30 of the source, with alpha 30 * 20 % 256 = 88, gets 255 /
            // 88 + 1 = 3. At alpha 0 no colour survives premultiplying, so 255 accepts whatever is
            // there; testing for it first also avoids dividing by zero.
            int tolerance = alpha == 0 ? 255 : int(255 / alpha) + 1;
            // Alpha itself has to match exactly, since premultiplying changes the colours and not
            // the alpha. Differences are counted rather than reported one at a time, which keeps a
            // failure to one line per file.
            if ((pb >> 24) != alpha || !near(pb, pa, tolerance))
                ++differences;
        }
        EXPECT_EQ(differences, 0);
        EXPECT_EQ(image.value()->pixelWidth(), 37u);
        EXPECT_EQ(image.value()->pixelHeight(), 23u);
    }
    auto jpeg = Image::decode(dataOf(test::readFile(dir / "photo.jpg")));
    ASSERT_FALSE(jpeg.isError());
    std::istringstream pil(test::python(kPILDump, { (dir / "photo.jpg").string() }));
    int w, h;
    // The stream starts with the size line, so both numbers have to be taken off before the pixel
    // words, which then come row by row in the order of the loops below.
    pil >> w >> h;
    ASSERT_EQ(w, 37);
    ASSERT_EQ(h, 23);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::string word;
            pil >> word;
            // An assertion, so the first pixel that is off ends the test and names its place. The
            // tolerance of 3 leaves room for small differences between JPEG decoders' arithmetic.
            ASSERT_TRUE(near(jpeg.value()->pixelAt(x, y), std::stoul(word, nullptr, 16), 3)) << x << "," << y;
        }
    }
}

TEST(Image, DecodesJPEGKindsToThePixelsPILDecodes)
{
    test::TempDir dir;
    // Grey, every chroma subsampling, progressive scans, and heights that leave a short last band
    // of rows; PIL decodes with the same library settings, so the pixels agree exactly. CMYK files
    // (PIL writes them inverted, with the Adobe marker, as most are) come out as the RGB PIL makes
    // of them, give or take the rounding of its conversion.
    test::python(R"(
import sys, os
from PIL import Image
d = sys.argv[1]
def picture(w, h):
    im = Image.new('RGB', (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            px[x, y] = ((x * 9 + y) % 256, (y * 13) % 256, (x * y * 3) % 256)
    return im
picture(37, 23).convert('L').save(os.path.join(d, 'gray.jpg'), quality=90)
picture(37, 23).save(os.path.join(d, '444.jpg'), quality=90, subsampling=0)
picture(37, 23).save(os.path.join(d, '422.jpg'), quality=90, subsampling=1)
picture(37, 61).save(os.path.join(d, '420.jpg'), quality=90, subsampling=2)
picture(50, 33).save(os.path.join(d, 'progressive.jpg'), quality=80, progressive=True)
picture(1, 17).save(os.path.join(d, 'column.jpg'), quality=90)
picture(8, 8).convert('CMYK').save(os.path.join(d, 'cmyk.jpg'), quality=90)
picture(41, 27).convert('CMYK').save(os.path.join(d, 'cmyk-progressive.jpg'), quality=90, progressive=True)
)",
        { dir.path().string() });
    for (const char* name : { "gray.jpg", "444.jpg", "422.jpg", "420.jpg", "progressive.jpg", "column.jpg", "cmyk.jpg",
             "cmyk-progressive.jpg" }) {
        SCOPED_TRACE(name);
        // The file name selects the tolerance used below: 1 for the CMYK files, whose conversion
        // to RGB rounds, and 0 for the rest.
        bool cmyk = std::string(name).starts_with("cmyk");
        auto data = dataOf(test::readFile(dir / name));
        auto image = Image::decode(data);
        ASSERT_FALSE(image.isError()) << image.error().description();
        std::istringstream pil(test::python(kPILDump, { (dir / name).string() }));
        uint32_t w, h;
        pil >> w >> h;
        // Checked before the pixel loops because they run to PIL's width and height, and pixelAt()
        // must not be asked for places outside the decoded picture.
        ASSERT_EQ(image.value()->pixelWidth(), w);
        ASSERT_EQ(image.value()->pixelHeight(), h);
        int differences = 0;
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                std::string word;
                pil >> word;
                if (!near(image.value()->pixelAt(x, y), std::stoul(word, nullptr, 16), cmyk ? 1 : 0))
                    ++differences;
            }
        }
        EXPECT_EQ(differences, 0);
        // Read to fit a box, the same kinds reduce to the mean of what the whole decode shows.
        auto fitted = Image::decodeToFit(data, (w + 1) / 2, (h + 1) / 2);
        ASSERT_FALSE(fitted.isError()) << fitted.error().description();
        // The box is half the picture, rounded up, so that it stays at least one pixel each way:
        // 37 x 61 gets 19 x 31, and the 1 x 17 column gets 1 x 9. Only the size is checked here;
        // PicturesReadToFitABoxMatchPILsReductionOfThem compares reduced pixels.
        EXPECT_LE(fitted.value()->pixelWidth(), (w + 1) / 2);
        EXPECT_LE(fitted.value()->pixelHeight(), (h + 1) / 2);
    }
}

// GIFs show their first frame (an animation's later frames are not read) on the file's canvas,
// transparent where the frame does not reach or its transparent colour is; interlaced rows land in
// place. PIL says what each file shows.
TEST(Image, DecodesTheFirstFrameOfGIFsAsPILDoes)
{
    test::TempDir dir;
    test::python(R"(
import sys, os
from PIL import Image
d = sys.argv[1]
def picture(w, h, shift):
    im = Image.new('RGB', (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            px[x, y] = ((x * 40 + shift) % 256, (y * 50) % 256, 120)
    return im.quantize(64)
picture(23, 17, 0).save(os.path.join(d, 'still.gif'), interlace=False)
picture(23, 17, 0).save(os.path.join(d, 'interlaced.gif'), interlace=True)
frames = [picture(23, 17, s) for s in (0, 100, 200)]
frames[0].save(os.path.join(d, 'animated.gif'), save_all=True, append_images=frames[1:], duration=50, loop=0)
t = picture(23, 17, 0)
t.info['transparency'] = t.getpixel((3, 3))
t.save(os.path.join(d, 'transparent.gif'), transparency=t.getpixel((3, 3)))
)",
        { dir.path().string() });
    // The three frames of the animation differ in red, which starts at 0, 100 and 200 before the
    // palette is made, so showing a later frame, or mixing frames, would not pass for the first.
    // The still and interlaced files hold the same picture in two row orders.
    for (const char* name : { "still.gif", "interlaced.gif", "animated.gif", "transparent.gif" }) {
        SCOPED_TRACE(name);
        auto data = dataOf(test::readFile(dir / name));
        auto image = Image::decode(data);
        ASSERT_FALSE(image.isError()) << image.error().description();
        std::string pil = test::python(kPILDump, { (dir / name).string() });
        std::string ours = std::to_string(image.value()->pixelWidth()) + " "
            + std::to_string(image.value()->pixelHeight()) + "\n" + dumpPixels(*image.value());
        // PIL gives a transparent pixel the palette's colour; only its alpha counts.
        if (std::string(name) == "transparent.gif") {
            // The script made the palette index found at (3, 3) the transparent one, so that pixel
            // must be clear, while the corner, drawn in a different colour, must stay opaque. The
            // continue then leaves out the comparison of whole dumps.
            EXPECT_EQ(image.value()->pixelAt(3, 3) >> 24, 0u);
            EXPECT_EQ(image.value()->pixelAt(0, 0) >> 24, 0xffu);
            continue;
        }
        EXPECT_EQ(pil, ours);
    }
}

// JPEG loses detail, so the test relies on flat colours and a wide margin. The two halves meet at
// x = 16, on an edge of JPEG's 8 x 8 blocks, and the sampled points (8, 8) and (24, 8) are in the
// middle of each half, away from any blur at the seam.
TEST(Image, JPEGAtAQualityReadsBackInPILCloseToTheOriginal)
{
    test::TempDir dir;
    auto context = BitmapContext::create({ 32, 16 }, 1, true);
    context->setFillColor({ 0.2, 0.6, 0.4, 1 });
    context->fillRect({ 0, 0, 16, 16 });
    context->setFillColor({ 0.9, 0.9, 0.1, 1 });
    context->fillRect({ 16, 0, 16, 16 });
    auto image = context->makeImage();
    auto high = image->jpegData(0.95);
    auto low = image->jpegData(0.2);
    ASSERT_FALSE(high.isError());
    ASSERT_FALSE(low.isError());
    // Shows that the quality argument reaches the encoder: if it were ignored, both files would
    // have the same length.
    EXPECT_LT(low.value().length(), high.value().length());
    test::writeFile(dir / "q.jpg", stringOf(high.value()));
    std::string out = test::python(R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert('RGB')
print(im.format if im.format else 'JPEG', im.size, im.getpixel((8, 8)), im.getpixel((24, 8)))
)",
        { (dir / "q.jpg").string() });
    int r1, g1, b1, r2, g2, b2;
    // The format spells out the name and size that Python prints, so six conversions also prove
    // the picture is 32 x 16. The name is the script's fallback text, because an image returned by
    // convert() carries no format of its own.
    ASSERT_EQ(std::sscanf(out.c_str(), "JPEG (32, 16) (%d, %d, %d) (%d, %d, %d)", &r1, &g1, &b1, &r2, &g2, &b2), 6)
        << out;
    // The expected numbers are the fill colours times 255: 0.2, 0.6 and 0.4 give 51, 153 and 102,
    // and 0.9, 0.9 and 0.1 give 229.5, 229.5 and 25.5, rounded up.
    EXPECT_NEAR(r1, 51, 4);
    EXPECT_NEAR(g1, 153, 4);
    EXPECT_NEAR(b1, 102, 4);
    EXPECT_NEAR(r2, 230, 4);
    EXPECT_NEAR(g2, 230, 4);
    EXPECT_NEAR(b2, 26, 4);
}

TEST(Image, HostileFilesAreErrorsNeverCrashesOrHugeAllocations)
{
    test::TempDir dir;
    // Each file is spoiled in one chosen place so that the error can be tied to it. png() writes
    // correct chunk lengths and checksums, which leaves the declared size or the pixel data as the
    // fault. In the JPEG, height and width stand 5 bytes after the start of the frame marker; in
    // the GIF, the canvas size is at byte 6 and the frame's size 5 bytes after its 0x2c, low byte
    // first.
    test::python(R"(
import sys, os, struct, zlib
from PIL import Image
d = sys.argv[1]
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
def png(w, h, idat, colortype=6):
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, colortype, 0, 0, 0)) + chunk(b'IDAT', idat) + chunk(b'IEND', b'')
good = Image.new('RGBA', (64, 64), (10, 20, 30, 255))
good.save(os.path.join(d, 'good.png'))
raw = open(os.path.join(d, 'good.png'), 'rb').read()
open(os.path.join(d, 'truncated.png'), 'wb').write(raw[:len(raw) // 2])
# Declared far beyond the data: 16000 x 16000 with a few bytes of pixels.
open(os.path.join(d, 'lying.png'), 'wb').write(png(16000, 16000, zlib.compress(b'\0' * 100)))
# Over the pixel cap and over the dimension cap.
open(os.path.join(d, 'overcap.png'), 'wb').write(png(10000, 9000, zlib.compress(b'\0' * 100)))
open(os.path.join(d, 'overdim.png'), 'wb').write(png(100000, 1, zlib.compress(b'\0' * 100)))
open(os.path.join(d, 'zero.png'), 'wb').write(png(0, 10, zlib.compress(b'\0' * 100)))
# A corrupt chunk: the IDAT's CRC no longer matches.
bad = bytearray(raw)
i = bad.find(b'IDAT')
bad[i + 6] ^= 0xff
open(os.path.join(d, 'badcrc.png'), 'wb').write(bytes(bad))
# Pixel data that inflates to garbage.
open(os.path.join(d, 'baddeflate.png'), 'wb').write(png(8, 8, b'\x78\x9c' + b'\xff' * 40))
Image.new('RGB', (64, 64), (200, 10, 10)).save(os.path.join(d, 'good.jpg'))
jraw = open(os.path.join(d, 'good.jpg'), 'rb').read()
open(os.path.join(d, 'truncated.jpg'), 'wb').write(jraw[:len(jraw) // 3])
# Cut after its first scans: the picture's data ends before the picture does.
Image.effect_noise((96, 64), 60).convert('RGB').save(os.path.join(d, 'progressive.jpg'), quality=90, progressive=True)
praw = open(os.path.join(d, 'progressive.jpg'), 'rb').read()
open(os.path.join(d, 'truncated-progressive.jpg'), 'wb').write(praw[:len(praw) * 2 // 3])
# The frame header says 60000 x 60000.
j = bytearray(jraw)
k = j.find(b'\xff\xc0')
j[k + 5:k + 9] = struct.pack('>HH', 60000, 60000)
open(os.path.join(d, 'huge.jpg'), 'wb').write(bytes(j))
j = bytearray(jraw)
j[k + 5:k + 9] = struct.pack('>HH', 12000, 12000)
open(os.path.join(d, 'lying.jpg'), 'wb').write(bytes(j))
open(os.path.join(d, 'header-only.jpg'), 'wb').write(b'\xff\xd8\xff')
open(os.path.join(d, 'text.png'), 'wb').write(b'hello, this is not a picture')
Image.new('RGB', (64, 64), (10, 200, 10)).convert('P').save(os.path.join(d, 'good.gif'))
graw = open(os.path.join(d, 'good.gif'), 'rb').read()
open(os.path.join(d, 'truncated.gif'), 'wb').write(graw[:len(graw) // 2])
# The canvas, and then the frame, claim far more than the data holds.
open(os.path.join(d, 'lying.gif'), 'wb').write(graw[:6] + struct.pack('<HH', 16000, 2000) + graw[10:])
k = graw.find(b'\x2c')
open(os.path.join(d, 'lying-frame.gif'), 'wb').write(graw[:k + 5] + struct.pack('<HH', 9000, 4000) + graw[k + 9:])
open(os.path.join(d, 'overdim.gif'), 'wb').write(graw[:6] + struct.pack('<HH', 65535, 65535) + graw[10:])
open(os.path.join(d, 'header-only.gif'), 'wb').write(graw[:13])
table = 3 << ((graw[10] & 7) + 1) if graw[10] & 0x80 else 0
open(os.path.join(d, 'no-frame.gif'), 'wb').write(graw[:13 + table] + b'\x3b')
)",
        { dir.path().string() });
    struct Case {
        const char* file;
        ImageError expected;
    };
    // TooLarge goes with claims about size, Corrupt with data that is broken or ends early, and
    // UnknownFormat with bytes no decoder recognises, whatever the file's name says. The claims
    // are big enough to matter: 16000 x 16000 pixels at 4 bytes is 1,024,000,000 bytes, and 60000
    // x 60000 needs 14.4 billion, more than a 32-bit count can hold.
    const Case cases[] = {
        { "truncated.png", ImageError::Corrupt },
        { "lying.png", ImageError::TooLarge },
        { "overcap.png", ImageError::TooLarge },
        { "overdim.png", ImageError::Corrupt }, // libpng's own limit refuses it first
        { "zero.png", ImageError::Corrupt },
        { "badcrc.png", ImageError::Corrupt },
        { "baddeflate.png", ImageError::Corrupt },
        { "truncated.jpg", ImageError::Corrupt },
        { "truncated-progressive.jpg", ImageError::Corrupt },
        { "huge.jpg", ImageError::TooLarge },
        { "lying.jpg", ImageError::TooLarge },
        { "header-only.jpg", ImageError::Corrupt },
        { "text.png", ImageError::UnknownFormat },
        { "truncated.gif", ImageError::Corrupt },
        { "lying.gif", ImageError::TooLarge },
        { "lying-frame.gif", ImageError::TooLarge },
        { "overdim.gif", ImageError::TooLarge },
        { "header-only.gif", ImageError::Corrupt },
        { "no-frame.gif", ImageError::Corrupt },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto image = Image::decode(dataOf(test::readFile(dir / c.file)));
        ASSERT_TRUE(image.isError());
        // Codes are plain integers that mean something only within their domain, so the domain is
        // checked along with the code.
        EXPECT_EQ(image.error().domain(), ImageErrorDomain);
        EXPECT_EQ(image.error().code(), int64_t(c.expected)) << image.error().description();
        // imageWithData() has no error to return, so a null pointer is how it reports the same
        // refusal.
        EXPECT_EQ(Image::imageWithData(dataOf(test::readFile(dir / c.file))), nullptr);
        // Reading to fit a small box refuses the same files for the same reasons.
        auto fitted = Image::decodeToFit(dataOf(test::readFile(dir / c.file)), 16, 16);
        // The finished 16 x 16 picture would need just 1024 bytes, so a limit applied to the
        // result alone would let these files through. The refusal has to rest on what the file
        // declares and contains.
        ASSERT_TRUE(fitted.isError());
        EXPECT_EQ(fitted.error().code(), int64_t(c.expected)) << fitted.error().description();
    }
    // The intact files that the damaged copies were made from must decode; otherwise the refusals
    // above could come from the formats not being read at all.
    EXPECT_FALSE(Image::decode(dataOf(test::readFile(dir / "good.png"))).isError());
    EXPECT_FALSE(Image::decode(dataOf(test::readFile(dir / "good.jpg"))).isError());
    EXPECT_FALSE(Image::decode(dataOf(test::readFile(dir / "good.gif"))).isError());
    EXPECT_TRUE(Image::decode(ns::Data()).isError());
}

TEST(Image, PicturesReadToFitABoxMatchPILsReductionOfThem)
{
    test::TempDir dir;
    // Pictures PIL writes, and PIL's own reduction of each to the size the box allows: the mean of
    // every block of pixels (a JPEG is first scaled by its decoder, as PIL's draft mode does).
    test::python(R"(
import sys, os
from PIL import Image
d = sys.argv[1]
def picture(w, h, stripes_only):
    im = Image.new('RGB', (w, h))
    px = im.load()
    for y in range(h):
        for x in range(w):
            px[x, y] = ((x * 5) % 256, 0 if stripes_only else (y * 3) % 256, (x // 8 * 40) % 256)
    return im
def dump(im, name):
    im = im.convert('RGBA')
    px = im.load()
    with open(os.path.join(d, name), 'w') as f:
        f.write('%d %d\n' % im.size)
        for y in range(im.size[1]):
            f.write(''.join('%02x%02x%02x%02x ' % (px[x, y][3], px[x, y][0], px[x, y][1], px[x, y][2]) for x in range(im.size[0])) + '\n')
wide = picture(640, 320, False)
wide.save(os.path.join(d, 'wide.png'))
dump(wide.reduce(4), 'wide.png.160x80')
dump(wide.reduce(8), 'wide.png.80x40')
# An interlaced picture is reduced from its last pass (the odd rows): rows that are all alike
# show it as PIL sees the whole.
stripes = picture(320, 480, True)
stripes.save(os.path.join(d, 'interlaced.png'), interlace=1)
dump(stripes.reduce(4), 'interlaced.png.80x120')
photo = picture(640, 480, False)
photo.save(os.path.join(d, 'photo.jpg'), quality=95)
drafted = Image.open(os.path.join(d, 'photo.jpg'))
drafted.draft('RGB', (80, 60))
dump(drafted.convert('RGB'), 'photo.jpg.80x60')
)",
        { dir.path().string() });
    struct Case {
        const char* file;
        uint32_t boxWidth, boxHeight;
        const char* expected;
    };
    // The side that needs the stronger reduction decides, and the proportions are kept. For 640 x
    // 320 in a 160 x 1000 box the width asks for 4 and the height for nothing, giving 160 x 80; in
    // 1000 x 40 the height asks for 320 / 40 = 8, giving 80 x 40. The photo needs 8 both ways.
    const Case cases[] = {
        { "wide.png", 160, 1000, "wide.png.160x80" },
        { "wide.png", 1000, 40, "wide.png.80x40" },
        { "interlaced.png", 80, 120, "interlaced.png.80x120" },
        { "photo.jpg", 80, 60, "photo.jpg.80x60" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The box is in pixels. The last argument only sets the scale the picture reports, so the
        // pixel size must still equal PIL's, not half or double it.
        auto image = Image::decodeToFit(dataOf(test::readFile(dir / c.file)), c.boxWidth, c.boxHeight, 2);
        ASSERT_FALSE(image.isError()) << image.error().description();
        EXPECT_EQ(image.value()->scale(), 2);
        std::istringstream pil(test::readFile(dir / c.expected));
        uint32_t w, h;
        pil >> w >> h;
        ASSERT_EQ(image.value()->pixelWidth(), w);
        ASSERT_EQ(image.value()->pixelHeight(), h);
        int differences = 0;
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                std::string word;
                pil >> word;
                if (!near(image.value()->pixelAt(x, y), std::stoul(word, nullptr, 16), 2))
                    ++differences;
            }
        }
        EXPECT_EQ(differences, 0);
    }
    // A picture that fits the box already is read as it is, never enlarged.
    auto whole = Image::decodeToFit(dataOf(test::readFile(dir / "wide.png")), 5000, 5000);
    ASSERT_FALSE(whole.isError());
    EXPECT_EQ(whole.value()->pixelWidth(), 640u);
    // Compares against an ordinary decode of the same file, so that the path for large boxes is
    // held to the same pixels and not just the same size.
    EXPECT_EQ(dumpPixels(*whole.value()), dumpPixels(*Image::decode(dataOf(test::readFile(dir / "wide.png"))).value()));
}

TEST(Image, NamedImagesPreferTheScaleAndIdiomVariants)
{
    test::TempDir dir;
    auto app = dir / "Test.app";
    std::filesystem::create_directories(app / "Kit.bundle");
    // Writes a square PNG of one colour. Each file below has its own size, and the variants of one
    // name differ in colour, so the looked-up picture shows which file it came from.
    auto writeSolid = [](const std::filesystem::path& path, uint32_t size, uint32_t colour) {
        auto image = Image::create(size, size, PixelVector(size * size, colour));
        test::writeFile(path, image->pngData().value().toString());
    };
    writeSolid(app / "Now.png", 10, 0xffff0000);
    writeSolid(app / "Now@2x.png", 20, 0xff00ff00);
    writeSolid(app / "Now~ipad.png", 12, 0xff0000ff);
    writeSolid(app / "Only2x@2x.png", 8, 0xff00ff00);
    writeSolid(app / "Kit.bundle" / "Icon.png", 6, 0xff123456);
    // Lookup starts at the main bundle, so the path has to be set before the first call to
    // named().
    ns::Bundle::setMainBundlePath(app.string());

    struct Case {
        double scale;
        bool pad;
        const char* name;
        Size size;
        double imageScale;
        uint32_t colour;
    };
    const Case cases[] = {
        { 1, false, "Now", { 10, 10 }, 1, 0xffff0000 },
        { 2, false, "Now", { 10, 10 }, 2, 0xff00ff00 },
        { 2, false, "Now.png", { 10, 10 }, 2, 0xff00ff00 },
        { 1, true, "Now", { 12, 12 }, 1, 0xff0000ff },
        { 2, true, "Now", { 10, 10 }, 2, 0xff00ff00 },
        { 1, false, "Only2x", { 4, 4 }, 2, 0xff00ff00 },
        { 2, false, "Kit.bundle/Icon", { 6, 6 }, 1, 0xff123456 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The traits are static state of Image and must be set before named(), which takes no
        // scale or idiom itself.
        Image::setNamedLookupTraits(c.scale, c.pad);
        auto image = Image::named(c.name);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), c.size);
        EXPECT_EQ(image->scale(), c.imageScale);
        EXPECT_EQ(image->pixelAt(0, 0), c.colour);
        EXPECT_EQ(image->name(), c.name);
    }
    EXPECT_EQ(Image::named("Missing"), nullptr);
    EXPECT_EQ(Image::named(""), nullptr);
    // The path is not tied to this test's objects, so it is cleared here to keep later tests from
    // looking in this folder.
    ns::Bundle::setMainBundlePath("");
}

TEST(Image, PicturesDecodedAheadAreTheOnesNamedGives)
{
    test::TempDir dir;
    auto app = dir / "Test.app";
    std::filesystem::create_directories(app);
    // Colour and size vary from file to file, so a picture handed out under the wrong name shows
    // up: Tab0 is 16 pixels wide and black, Tab5 is 21 wide with blue at 200. The large JPEG gives
    // one name far more pixels to decode than the others.
    auto write = [&](const std::string& file, uint32_t size, uint32_t colour, bool jpeg = false) {
        auto image = Image::create(size, size, PixelVector(size * size, colour));
        auto data = jpeg ? image->jpegData(0.9) : image->pngData();
        test::writeFile(app / file, data.value().toString());
    };
    write("Now.png", 10, 0xffff0000);
    write("Now@2x.png", 20, 0xff00ff00);
    write("Wood@2x.jpg", 300, 0xff806040, true);
    for (int i = 0; i < 6; ++i)
        write("Tab" + std::to_string(i) + "@2x.png", 16 + i, 0xff000000 | uint32_t(i * 40));
    ns::Bundle::setMainBundlePath(app.string());
    const std::vector<std::string> names { "Wood.jpg", "Now", "Tab0", "Tab1", "Tab2", "Tab3", "Tab4", "Tab5",
        "Missing" };

    // What named() gives without any decoding ahead.
    Image::setNamedLookupTraits(2, false);
    // Starts from an empty cache, so these pictures come from named() doing the whole work itself.
    // They are the reference for every round below.
    Image::clearNamedCacheForTesting();
    std::map<std::string, std::shared_ptr<Image>> plain;
    for (auto& name : names)
        plain[name] = Image::named(name);
    ASSERT_TRUE(plain["Wood.jpg"]);
    ASSERT_FALSE(plain["Missing"]);

    // Decoding ahead while several threads ask for the same pictures at once, in different orders:
    // every caller gets the one picture decoded for the name, equal to the plain one.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Without clearing, named() could hand back the pictures of the round before, and the
        // decoding ahead would go untested.
        Image::clearNamedCacheForTesting();
        Image::prefetchNamed(names);
        // One map per thread, all made before the threads start. Each thread writes only to its
        // own element and the vector does not grow meanwhile, so no lock is needed around the
        // results.
        std::vector<std::map<std::string, std::shared_ptr<Image>>> seen(3);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < seen.size(); ++t) {
            threads.emplace_back([&, t] {
                for (size_t i = 0; i < names.size(); ++i) {
                    // Every thread goes through all nine names but starts three places after the
                    // one before. In round 0 they start at Wood.jpg, Tab1 and Tab4, and each round
                    // moves the starts on by one, which changes which requests meet.
                    auto& name = names[(i + t * 3 + size_t(round)) % names.size()];
                    seen[t][name] = Image::named(name);
                }
            });
        }
        // All threads have to finish before their maps are read, and before the next round clears
        // the cache.
        for (auto& thread : threads)
            thread.join();
        for (auto& name : names) {
            SCOPED_TRACE(name);
            auto& expected = plain[name];
            for (auto& got : seen) {
                // Compares pointers, not contents: the threads must share one Image object. The
                // comparison with the reference below is by pixels, because that object was made
                // before the cache was cleared.
                EXPECT_EQ(got[name], seen[0][name]);
                if (!expected) {
                    EXPECT_FALSE(got[name]);
                    continue;
                }
                ASSERT_TRUE(got[name]);
                EXPECT_EQ(got[name]->name(), name);
                EXPECT_EQ(got[name]->scale(), expected->scale());
                EXPECT_EQ(got[name]->pixels(), expected->pixels());
            }
            // A call after the threads are done must still give the same object, so the shared
            // picture stayed in the cache.
            EXPECT_EQ(Image::named(name), seen[0][name]);
        }
    }

    // Pictures decoded ahead for other traits are not the ones named() gives after a change.
    Image::clearNamedCacheForTesting();
    Image::prefetchNamed({ "Now" });
    Image::setNamedLookupTraits(1, false);
    auto now = Image::named("Now");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->scale(), 1);
    EXPECT_EQ(now->pixelAt(0, 0), 0xffff0000u);
    Image::setNamedLookupTraits(2, false);
    ns::Bundle::setMainBundlePath("");
}

// Both rows are two red pixels followed by two blue, so at half size each of the two remaining
// pixels stands for a 2 x 2 block of one colour. The tolerance of 40 allows a resampling filter to
// take in some of the neighbouring block.
TEST(Image, ScalingKeepsTheScaleAndResamples)
{
    auto image = Image::create(
        4, 2, { 0xffff0000, 0xffff0000, 0xff0000ff, 0xff0000ff, 0xffff0000, 0xffff0000, 0xff0000ff, 0xff0000ff }, 2);
    auto half = image->scaledBy(0.5);
    ASSERT_TRUE(half);
    EXPECT_EQ(half->pixelWidth(), 2u);
    EXPECT_EQ(half->pixelHeight(), 1u);
    EXPECT_EQ(half->scale(), 2);
    EXPECT_TRUE(near(half->pixelAt(0, 0), 0xffff0000, 40));
    EXPECT_TRUE(near(half->pixelAt(1, 0), 0xff0000ff, 40));
    auto fit = image->scaledToSize({ 300, 300 }, 1);
    EXPECT_EQ(fit->pixelWidth(), 300u);
    // Sizes that cannot be made give a null pointer: a factor of 0 leaves no pixels, and 1e9 x 1e9
    // would be 1e18 of them.
    EXPECT_EQ(image->scaledBy(0), nullptr);
    EXPECT_EQ(image->scaledToSize({ 1e9, 1e9 }, 1), nullptr);
}

TEST(Image, CapsLargerThanTheImageDrawOnlyItsOwnPixels)
{
    // A stretchable image's right cap is width - left - 1: negative for caps larger than the picture.
    // Every piece must still come from the picture's own pixels.
    struct Case {
        uint32_t width, height;
        double left, top;
    };
    // The cases cover both directions. A 1 x 1 picture with caps of 2 gets 1 - 2 - 1 = -2 on the
    // right and at the bottom, 2 x 3 with a left cap of 5 gets -4 on the right only, and 3 x 1
    // with a top cap of 7 gets -7 at the bottom only.
    for (auto c : { Case { 1, 1, 2, 2 }, Case { 2, 3, 5, 1 }, Case { 3, 1, 1, 7 } }) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        PixelVector pixels(c.width * c.height, 0xff0000ff);
        auto image = Image::create(c.width, c.height, pixels)->stretchableImage(c.left, c.top);
        auto context = BitmapContext::create({ 16, 16 }, 1);
        context->drawImage(image, { 0, 0, 16, 16 });
        // Steps of 5 visit 0, 5, 10 and 15, so the first and last rows and columns are among the
        // samples.
        for (uint32_t y = 0; y < 16; y += 5) {
            for (uint32_t x = 0; x < 16; x += 5) {
                auto pixel = context->pixelAt(x, y);
                // A piece may be left undrawn, which shows as 0, but any ink has to be the
                // picture's single blue. Another colour would mean that pixels were read from
                // outside it.
                EXPECT_TRUE(pixel == 0 || near(pixel, 0xff0000ff, 2)) << x << "," << y << ": " << std::hex << pixel;
            }
        }
    }
}

TEST(Image, StretchableImagesKeepTheirCapsWhenDrawn)
{
    // A 9x9 picture: a red 4-point frame around a 1-point green middle. Drawn into 40x20 the frame
    // keeps its width and the middle fills the rest.
    PixelVector pixels(81, 0xffff0000);
    // Row 4, column 4, counted from 0: index 40 of 81, the exact middle.
    pixels[4 * 9 + 4] = 0xff00ff00;
    auto image = Image::create(9, 9, pixels)->stretchableImage(4, 4);
    // Right and bottom are worked out as 9 - 4 - 1 = 4, which leaves one stretching pixel between
    // the caps.
    EXPECT_EQ(image->capInsets(), (EdgeInsets { 4, 4, 4, 4 }));
    EXPECT_TRUE(image->hasCapInsets());
    EXPECT_FALSE(Image::create(9, 9, pixels)->hasCapInsets());
    auto context = BitmapContext::create({ 40, 20 }, 2);
    context->drawImage(image, { 0, 0, 40, 20 });
    // Caps: 4 points = 8 pixels of red at each edge; the middle is green.
    struct Sample {
        uint32_t x, y, colour;
    };
    // Samples are in pixels of an 80 x 40 canvas. The side caps cover columns 0 to 7 and 72 to 79,
    // the others rows 0 to 7 and 32 to 39. Red samples 7 and 72 are the innermost columns of their
    // caps, and the green ones keep two pixels inside the middle.
    const Sample samples[] = {
        { 0, 0, 0xffff0000 },
        { 7, 20, 0xffff0000 }, // inside the left cap
        { 72, 20, 0xffff0000 }, // inside the right cap
        { 40, 3, 0xffff0000 }, // top cap
        { 40, 36, 0xffff0000 }, // bottom cap
        { 10, 10, 0xff00ff00 },
        { 40, 20, 0xff00ff00 },
        { 69, 29, 0xff00ff00 },
    };
    for (auto& s : samples)
        EXPECT_TRUE(near(context->pixelAt(s.x, s.y), s.colour, 2)) << s.x << "," << s.y;

    // Resizable with different insets; drawn smaller than its caps the caps shrink in proportion.
    auto resizable = Image::create(9, 9, pixels)->resizableImage({ 2, 3, 2, 3 });
    EXPECT_EQ(resizable->capInsets(), (EdgeInsets { 2, 3, 2, 3 }));
    auto small = BitmapContext::create({ 4, 4 });
    // The left and right caps need 4 + 4 = 8 points and only 4 are there, so each shrinks to 2,
    // and the same goes for top and bottom. The corners must therefore still be red.
    small->drawImage(image, { 0, 0, 4, 4 });
    EXPECT_TRUE(near(small->pixelAt(0, 0), 0xffff0000, 2));
    EXPECT_TRUE(near(small->pixelAt(3, 3), 0xffff0000, 2));
}

namespace {

// Pictures with cap insets of the kinds the screens draw: a vertical gradient in a rounded border
// (its middle column the same throughout), a rounded blob whose caps are wider than what it is
// drawn into, and a picture that varies everywhere.
std::shared_ptr<Image> stretchablePicture(int kind, double scale)
{
    // Kind 1 is 61 wide with a left cap of 30, so its right cap is also 30. The 60 points together
    // do not fit the rectangles 52 and 41 wide used below, but do fit those 83 wide.
    Size size = kind == 1 ? Size { 61, 31 } : Size { 30, 45 };
    auto context = BitmapContext::create(size, scale);
    switch (kind) {
    case 0:
        // The rounded clip is for the gradient only; restoring the state lifts it before the
        // border is stroked. The border is inset by 0.5 and its radius reduced by the same amount,
        // so it runs parallel to the clipped edge.
        context->saveState();
        context->clipToPath(Path::roundedRect({ 0, 0, size.width, size.height }, 5));
        context->drawLinearGradient(
            { { Color(0.94, 0.53, 0.35), Color(0.85, 0.39, 0.22) }, {} }, { 0, 0 }, { 0, size.height }, 3);
        context->restoreState();
        context->setStrokeColor(Color(0, 0, 0, 0.1));
        context->strokePath(Path::roundedRect({ 0.5, 0.5, size.width - 1, size.height - 1 }, 4.5));
        return context->makeImage()->stretchableImage(15, 22);
    case 1:
        context->setFillColor(Color(0.2, 0.4, 0.8, 0.9));
        context->fillPath(Path::roundedRect({ 0.5, 0.5, size.width - 1, size.height - 1 }, 8));
        return context->makeImage()->stretchableImage(30, 0);
    default:
        context->drawLinearGradient(
            { { Color(0.1, 0.9, 0.3, 0.8), Color(0.7, 0.2, 0.9, 1) }, {} }, { 0, 0 }, { size.width, size.height }, 3);
        return context->makeImage()->stretchableImage(10, 10);
    }
}

} // namespace

TEST(Image, StretchedPicturesDrawTheSamePixelsAsTheirPieces)
{
    struct Case {
        int kind;
        double imageScale;
        double scale;
        Rect rect;
        double alpha;
        int extra; // 1: a shadow, 2: a rounded clip, 3: turned a little
    };
    // Three kinds, two image scales and seven ways of drawing make 42 cases.
    std::vector<Case> cases;
    for (int kind : { 0, 1, 2 }) {
        for (double imageScale : { 1.0, 2.0 }) {
            cases.push_back({ kind, imageScale, 2, { 3, 4, 83, 45 }, 1, 0 });
            cases.push_back({ kind, imageScale, 2, { 3, 4, 52, 31 }, 1, 0 });
            cases.push_back({ kind, imageScale, 2, { 12.5, 7.5, 83, 60 }, 0.6, 0 });
            cases.push_back({ kind, imageScale, 1, { 3, 4, 83, 45 }, 1, 1 });
            // At scale 3 the top edge falls at 4.25 * 3 = 12.75 pixels, and in the last case the
            // left edge is at 3.3 * 2 = 6.6, so both lie between pixels. By contrast, 12.5 and 7.5
            // at scale 2 land on whole pixels, 25 and 15.
            cases.push_back({ kind, imageScale, 3, { 3, 4.25, 41, 45 }, 1, 2 });
            cases.push_back({ kind, imageScale, 2, { 3, 4, 83, 45 }, 1, 3 });
            cases.push_back({ kind, imageScale, 2, { 3.3, 4, 83.4, 45 }, 1, 0 });
        }
    }
    // Draws one case from scratch and returns its pixels, with or without reuse of stretched
    // images. The canvas holds even the furthest copy, which ends at 12.5 + 100 + 83 = 195.5 of
    // 200 points.
    auto draw = [](const Case& c, const std::shared_ptr<Image>& picture, bool reuse) {
        BitmapContext::setReusesStretchedImagesForTesting(reuse);
        auto context = BitmapContext::create({ 200, 90 }, c.scale);
        context->setFillColor(Color(0.9, 0.9, 0.85));
        context->fillRect({ 0, 0, 200, 90 });
        // Set after the background is filled, so the alpha applies to the pictures alone. The
        // third copy overlaps the other two, so a difference in blending would show there as well.
        context->setAlpha(c.alpha);
        if (c.extra == 1)
            context->setShadow({ 0, 2 }, 3, Color(0, 0, 0, 0.5));
        if (c.extra == 2)
            context->clipToPath(Path::roundedRect({ 5, 5, 150, 40 }, 9));
        if (c.extra == 3)
            context->rotate(0.05);
        // The same picture at the same size in three places: what one place made serves the others.
        for (double dx : { 0.0, 100.0, 57.0 })
            context->drawImage(picture, c.rect.offsetBy(dx, 0));
        // The switch belongs to the class, not to this context, so it is turned on again before
        // returning, whichever way this drawing used it.
        BitmapContext::setReusesStretchedImagesForTesting(true);
        return context->makeImage()->pixels();
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "case " << i << " kind " << c.kind << " scale " << c.scale);
        auto picture = stretchablePicture(c.kind, c.imageScale);
        // Drawing piece by piece without reuse is the reference, and the reusing draws must equal
        // it exactly, with no tolerance. All three get the same Image object.
        auto pieces = draw(c, picture, false);
        // Twice: drawn afresh, then from what the first drawing kept.
        EXPECT_TRUE(draw(c, picture, true) == pieces);
        EXPECT_TRUE(draw(c, picture, true) == pieces);
    }
}

// What a decode to fit a box holds, told from the header before decoding: at least the finished
// pixels and, for a progressive JPEG, every coefficient of every component (PIL reads the
// components' sampling from the file), which no reduction makes smaller; a sequential file or a
// PNG read into a small box holds little more than a row. Each picture decodes within what it was
// told it holds.
TEST(Image, DecodingCostCountsWhatTheDecoderHolds)
{
    test::TempDir dir;
    // The script works out the coefficient memory independently: 8 x 8 blocks per component,
    // rounded up to whole groups of its sampling factors, at 64 coefficients of 2 bytes. For 2048
    // x 512 in 4:4:4 that is 3 * 16384 blocks, or 6 MiB; in 4:2:0 the two colour components have a
    // quarter of the blocks each, which makes 3 MiB.
    test::python(R"(
import math, os, random, sys
from PIL import Image, ImageFile
d = sys.argv[1]
# A progressive encoder writes each scan whole: room for the largest.
ImageFile.MAXBLOCK = 1 << 26
noise = random.Random(3)
picture = Image.frombytes('RGB', (2048, 512), noise.randbytes(2048 * 512 * 3))
picture.save(os.path.join(d, 'progressive-444.jpg'), quality=90, progressive=True, subsampling=0)
picture.save(os.path.join(d, 'progressive-420.jpg'), quality=90, progressive=True, subsampling=2)
picture.save(os.path.join(d, 'sequential.jpg'), quality=90)
picture.save(os.path.join(d, 'plain.png'))
picture.save(os.path.join(d, 'interlaced.png'), interlace=1)
picture.quantize(256).save(os.path.join(d, 'plain.gif'))
for name in ('progressive-444.jpg', 'progressive-420.jpg', 'sequential.jpg'):
    jpeg = Image.open(os.path.join(d, name))
    width, height = jpeg.size
    factors = [(h, v) for _, h, v, _ in jpeg.layer]
    most_h, most_v = max(h for h, _ in factors), max(v for _, v in factors)
    blocks = 0
    for h, v in factors:
        across = math.ceil(math.ceil(width * h / most_h) / 8)
        down = math.ceil(math.ceil(height * v / most_v) / 8)
        blocks += math.ceil(across / h) * h * math.ceil(down / v) * v
    coefficients = blocks * 64 * 2 if 'progressive' in jpeg.info else 0
    open(os.path.join(d, name + '.coefficients'), 'w').write(str(coefficients))
)",
        { dir.path().string() });
    struct Case {
        const char* file;
        uint32_t boxWidth, boxHeight;
        // Most a decode into the box holds beyond its coefficients and finished pixels.
        uint64_t mostBesides;
    };
    constexpr uint64_t kMiB = 1024 * 1024;
    // Large boxes keep the whole picture, 2048 * 512 * 4 bytes or 4 MiB of pixels, so the 4:4:4
    // file must be told as 10 to 11 MiB there. In the 64 x 64 box the pixels shrink to a few KiB,
    // but its 6 MiB of coefficients stay.
    const Case cases[] = {
        { "progressive-444.jpg", 64, 64, 1 * kMiB },
        { "progressive-420.jpg", 64, 64, 1 * kMiB },
        { "progressive-444.jpg", 4096, 4096, 1 * kMiB },
        { "sequential.jpg", 64, 64, 1 * kMiB },
        { "sequential.jpg", 4096, 4096, 1 * kMiB },
        { "plain.png", 64, 64, 1 * kMiB },
        { "interlaced.png", 64, 64, 1 * kMiB },
        { "plain.png", 4096, 4096, 1 * kMiB },
        { "plain.gif", 64, 64, 1 * kMiB },
        { "plain.gif", 4096, 4096, 1 * kMiB },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " in " + std::to_string(c.boxWidth));
        auto data = dataOf(test::readFile(dir / c.file));
        auto cost = Image::decodingCost(data, c.boxWidth, c.boxHeight);
        ASSERT_FALSE(cost.isError()) << cost.error().description();
        auto image = Image::decodeToFit(data, c.boxWidth, c.boxHeight);
        ASSERT_FALSE(image.isError()) << image.error().description();
        // Widened before multiplying, so the byte count is worked out in 64 bits.
        uint64_t pixels = uint64_t(image.value()->pixelWidth()) * image.value()->pixelHeight() * 4;
        uint64_t coefficients = 0;
        // Only the JPEGs have such a file, and the sequential one holds 0. For PNGs and GIFs the
        // count stays 0, which leaves just the pixels and the allowance.
        if (std::filesystem::exists(dir / (std::string(c.file) + ".coefficients")))
            coefficients = std::stoull(test::readFile(dir / (std::string(c.file) + ".coefficients")));
        // Bounded on both sides: a figure too low would let a decode use more memory than planned
        // for, and one too high would turn away pictures that fit.
        EXPECT_GE(cost.value(), coefficients + pixels);
        EXPECT_LE(cost.value(), coefficients + pixels + c.mostBesides);
    }
    // What is no picture, or claims more than its data holds, is refused as decodeToFit refuses it.
    EXPECT_TRUE(Image::decodingCost(dataOf("not a picture"), 64, 64).isError());
    // The first 200 bytes still begin as a JPEG does, so this refusal, unlike the one for plain
    // text, cannot come from an unrecognised format.
    auto truncated = test::readFile(dir / "progressive-444.jpg").substr(0, 200);
    EXPECT_TRUE(Image::decodingCost(dataOf(truncated), 64, 64).isError());
}
