// The course page as a person sees it, driven by the runner: on the pad its sheet is a card with
// rounded corners like the application's other sheets, so the editor opened over it shows nothing
// of it in its own corners; a long course name ends in "…" inside the card, on the phone and the
// pad, in English and in Chinese.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <regex>

// One namespace of this file's own for its helpers and tests: the build compiles test files
// together in batches.
namespace coursepage {

struct Words {
    const char* language;
    const char* gotIt;
    const char* add;
    const char* edit;
    const char* save;
};

const Words kEnglish { "en", "Got It", "Add", "Edit", "Save" };
const Words kChinese { "zh-Hans", "知道了", "添加", "编辑", "保存" };

// Tuesday's first class of the sample, on the grid of each idiom, in China Standard Time.
const char* classOnGrid(const std::string& idiom) { return idiom == "pad" ? "tap 320 490\n" : "tap 100 395\n"; }

test::ProcessResult runner(
    const std::filesystem::path& device, const std::string& idiom, const Words& words, const std::string& script)
{
    return test::run({ "/usr/bin/env", "TZ=Asia/Shanghai", test::runnerBinary(), "--device", device.string(), "--idiom",
                         idiom, "--language", words.language, "--now", "2026-03-04 10:30" },
        std::string("tap ") + words.gotIt + "\nopen " + (test::sourceDir() / "samples/spring-term.ivlbak").string()
            + "\npress " + words.add + "\nadvance 2\n" + script);
}

// The frames of the pad's form sheets in a printed view tree (children of the window), in order.
std::vector<std::string> sheets(const std::string& tree)
{
    static const std::regex sheet(R"(\n  UIView \(([-\d.]+) ([-\d.]+); 540 620\))");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(tree.begin(), tree.end(), sheet); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1].str() + " " + (*it)[2].str());
    return found;
}

// The pad's course page sheet is cut round at its four corners: what lies behind shows there, where
// the sheet's own edge shows a little further in. The editor opened from it rises with the keyboard
// over the page's sheet, which rises too: the editor's corners show what lies around them, not a
// wedge of the page's sheet (the keyboard covers the foot of both).
TEST(PadCourseSheetByRunner, ThePageSheetIsACardAndShowsNothingInTheEditorsCorners)
{
    test::TempDir dir;
    auto pictures = dir / "pictures";
    std::filesystem::create_directories(pictures);
    auto page = (pictures / "page.png").string(), editor = (pictures / "editor.png").string();
    auto result = runner(dir / "pad", "pad", kEnglish,
        std::string(classOnGrid("pad")) + "advance 1\nscreenshot " + page + "\ntree\ntap Edit\nadvance 1\nscreenshot "
            + editor + "\ntree\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto second = result.out.find("\nUIWindow");
    ASSERT_NE(second, std::string::npos);
    auto pageSheets = sheets(result.out.substr(0, second)), editorSheets = sheets(result.out.substr(second));
    ASSERT_EQ(pageSheets.size(), 1u) << result.out;
    ASSERT_EQ(editorSheets.size(), 2u) << result.out;
    // For each picture and sheet (its origin in points), per corner: the corner's pixel, the pixel
    // 20 points in along the sheet's edge, and the pixel 2 points outside the sheet on that row.
    auto corners = test::python(R"PY(
import sys
from PIL import Image
args = sys.argv[1:]
while args:
    path, x, y = args[0], float(args[1]), float(args[2])
    args = args[3:]
    im = Image.open(path).convert("RGB")
    scale = im.size[0] / 1024
    left, top = round(x * scale), round(y * scale)
    right, bottom = round((x + 540) * scale) - 1, round((y + 620) * scale) - 1
    inward = round(20 * scale)
    outward = round(2 * scale)
    def near(a, b):
        return all(abs(p - q) <= 12 for p, q in zip(a, b))
    for name, cx, cy, step in (("top left", left, top, 1), ("top right", right, top, -1),
                               ("bottom left", left, bottom, 1), ("bottom right", right, bottom, -1)):
        corner = im.getpixel((cx, cy))
        inside = im.getpixel((cx + step * inward, cy))
        outside = im.getpixel((cx - step * outward, cy))
        if path.endswith("editor.png") and name.startswith("bottom"):
            continue
        print(path.rsplit("/", 1)[-1], name, "cut" if not near(corner, inside) else "square",
              "shows-behind" if near(corner, outside) else "shows-other")
)PY",
        { page, pageSheets[0].substr(0, pageSheets[0].find(' ')), pageSheets[0].substr(pageSheets[0].find(' ') + 1),
            editor, editorSheets[1].substr(0, editorSheets[1].find(' ')),
            editorSheets[1].substr(editorSheets[1].find(' ') + 1) });
    std::string expected;
    for (auto* corner : { "top left", "top right", "bottom left", "bottom right" })
        expected += std::string("page.png ") + corner + " cut shows-behind\n";
    // The keyboard covers the foot of the risen sheets.
    for (auto* corner : { "top left", "top right" })
        expected += std::string("editor.png ") + corner + " cut shows-behind\n";
    EXPECT_EQ(corners, expected);
}

// A course named past the card's width: the title row ends in "…" inside the card, short of the
// alert mark at its right, on the phone and the pad, on an English and a Chinese device.
TEST(CoursePageByRunner, ALongNameEndsInAnEllipsisInsideTheCard)
{
    struct Case {
        const char* idiom;
        const Words* words;
        const char* typed;
    };
    const Case cases[] = {
        { "phone", &kEnglish, ": Geometry of Manifolds with Applications to Physics" },
        { "pad", &kEnglish, ": Geometry of Manifolds with Applications to Physics" },
        { "phone", &kChinese, "与流形几何及其在物理学中的应用研究导论与习题解答" },
        { "pad", &kChinese, "与流形几何及其在物理学中的应用研究导论与习题解答" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.idiom) + " " + c.words->language);
        test::TempDir dir;
        auto result = runner(dir / "device", c.idiom, *c.words,
            std::string(classOnGrid(c.idiom)) + "advance 1\ntap " + c.words->edit + "\nadvance 1\ntap Algebra\ntype "
                + c.typed + "\ntap " + c.words->save + "\nadvance 1\ntree\n");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::string name = std::string("Algebra") + c.typed;
        // The card (the scroll view's first child), its alert mark and the title row, in the card's
        // coordinates, as the tree prints them.
        static const std::regex card(
            R"(\n( +)UIScrollView \([^)]*\)[^\n]*\n\1  UIImageView \(0 30; ([\d.]+) [\d.]+\)[^\n]*\n)");
        std::smatch cardMatch;
        ASSERT_TRUE(std::regex_search(result.out, cardMatch, card)) << result.out;
        double cardWidth = std::stod(cardMatch[2].str());
        auto rest = result.out.substr(size_t(cardMatch.position(0)));
        std::smatch alert;
        ASSERT_TRUE(std::regex_search(rest, alert, std::regex(R"(UIImageView \(([\d.]+) 5; [\d.]+ [\d.]+\))")));
        double alertX = std::stod(alert[1].str());
        std::smatch title;
        ASSERT_TRUE(std::regex_search(
            rest, title, std::regex(R"(UILabel \(([\d.]+) [\d.]+; ([\d.]+) [\d.]+\)( cut)? ")" + name + "\"")))
            << rest.substr(0, 3000);
        double titleEnd = std::stod(title[1].str()) + std::stod(title[2].str());
        EXPECT_LE(titleEnd, alertX) << "the title runs under the alert mark";
        EXPECT_LE(titleEnd, cardWidth) << "the title runs past the card";
        EXPECT_EQ(title[3].str(), " cut") << "the title is cut with \"…\"";
    }
}

} // namespace coursepage
