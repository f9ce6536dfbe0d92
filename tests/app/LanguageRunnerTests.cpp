// Every screen speaks the device's language and shows its words whole. The runner's samples are
// played on new devices, the view tree and any open alert printed after every step: on a Chinese
// device no text may be one the English string tables hold in English, on an English device no text
// may hold Chinese (what the user typed and what came from elsewhere excepted in both), no picture
// with words (as the art scripts list them) may be another language's, and in either language no
// tip's or button's text may be cut. Nor may the main thread do what the strict main thread reports.
#include "RunnerFigures.h"

#include "ns/Data.h"
#include "ns/String.h"
#include "ns/StringsFile.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Table = std::map<std::string, std::string>;

Table readTable(const fs::path& path)
{
    Table table;
    if (!fs::exists(path))
        return table;
    auto contents = test::readFile(path);
    auto parsed = ns::parseStringsFile(ns::Data(contents.data(), contents.size()));
    EXPECT_FALSE(parsed.isError()) << path;
    if (!parsed.isError()) {
        for (auto& [key, value] : parsed.value()) {
            if (value.isString())
                table[key] = value.string();
        }
    }
    return table;
}

// A translation as a pattern of the whole text: its format conversions ("%@", "%d", "%1$@") stand
// for any text.
std::regex patternOf(const std::string& value)
{
    static const std::regex conversion(R"(%(\d+\$)?[-+ #0]*\d*(\.\d+)?(hh|h|ll|l|q|z|t|j)?[@dDiuUxXoOfeEgGcCsSp])");
    std::string pattern;
    std::string::const_iterator at = value.begin();
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    for (std::sregex_iterator it(value.begin(), value.end(), conversion), end; it != end; ++it) {
        pattern += std::regex_replace(std::string(at, value.begin() + it->position()), special, R"(\$&)");
        pattern += "[^]*";
        at = value.begin() + it->position() + it->length();
    }
    pattern += std::regex_replace(std::string(at, value.end()), special, R"(\$&)");
    return std::regex(pattern, std::regex::ECMAScript);
}

bool hasLatinLetter(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// Whether the text holds a Chinese character or punctuation mark (CJK symbols, ideographs and the
// full-width forms), which an English device shows only where a person or a file wrote it.
bool hasChinese(const std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        char32_t c = ns::decodeUtf8(text, at);
        if ((c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF)
            || (c >= 0xFF00 && c <= 0xFFEF))
            return true;
    }
    return false;
}

// The words of every bundle: English texts a Chinese device must not show, and the Chinese for each
// English text (a script's taps are made in the device's language).
struct Words {
    struct English {
        std::string text;
        std::string where;
        std::regex pattern;
    };
    std::vector<English> englishOnly;
    std::map<std::string, std::string> chineseFor;

    Words()
    {
        std::vector<fs::path> bundles;
        for (const char* top : { "resources", "platform" }) {
            for (auto& entry : fs::recursive_directory_iterator(test::sourceDir() / top)) {
                if (entry.is_directory() && entry.path().filename() == "en.lproj")
                    bundles.push_back(entry.path().parent_path());
            }
        }
        for (auto& bundle : bundles) {
            for (auto& file : fs::directory_iterator(bundle / "en.lproj")) {
                if (file.path().extension() != ".strings")
                    continue;
                Table english = readTable(file.path());
                Table chinese = readTable(bundle / "zh-Hans.lproj" / file.path().filename());
                for (auto& [key, text] : english) {
                    auto found = chinese.find(key);
                    std::string translated = found == chinese.end() ? std::string() : found->second;
                    if (!translated.empty())
                        chineseFor.emplace(text, translated);
                    // Names that read the same in both ("Veltrane", "App Store") are not English.
                    if (translated != text && hasLatinLetter(text))
                        englishOnly.push_back(
                            { text, (fs::relative(bundle, test::sourceDir()) / key).string(), patternOf(text) });
                }
            }
        }
    }

    const English* englishMatch(const std::string& shown) const
    {
        for (auto& english : englishOnly) {
            if (std::regex_match(shown, english.pattern))
                return &english;
        }
        return nullptr;
    }
};

const Words& words()
{
    static const Words* all = new Words;
    return *all;
}

// The pictures that carry words, as the art scripts list them when they draw them.
const std::set<std::string>& wordPictures()
{
    static const std::set<std::string>* names = [] {
        auto* out = new std::set<std::string>;
        std::istringstream lines(test::readFile(test::sourceDir() / "scripts" / "picture-words.txt"));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line[0] != '#')
                out->insert(line.substr(0, line.find('\t')));
        }
        return out;
    }();
    return *names;
}

// How README's table says to run each sample.
struct Sample {
    const char* script;
    std::vector<std::string> options;
    bool shanghai = false;
};

void PrintTo(const Sample& sample, std::ostream* out) { *out << sample.script; }

// What the samples tap that no table holds, times and dates as a Chinese device writes them, and
// words English says alike where Chinese does not (the pad's "Clear" button is "清空课程表").
struct ChineseTap {
    const char* sample; // any sample when empty
    const char* verb;
    const char* english;
    const char* chinese;
};
const ChineseTap kChineseTaps[] = {
    { "", "tap ", "Tue 4:00 PM - 5:00 PM", "周二 16:00 - 17:00" },
    { "", "tap ", "Delete Tue 4:30 PM - 5:30 PM", "删除 周二 16:30 - 17:30" },
    { "class-list-pad", "tap ", "Clear", "清空课程表" },
    { "rename-and-clear-pad", "tap ", "March 4, 2026 at 8:00 AM", "2026年3月4日 08:00" },
};

const std::vector<std::string> kMorning = { "--now", "2026-03-04 10:30" };
const std::vector<std::string> kEvening = { "--now", "2026-03-11 18:00" };
const std::vector<std::string> kFeeds = { "--now", "2026-03-11 18:00", "--feeds", "samples/feeds" };

std::vector<Sample> samples()
{
    return {
        { "first-look", kMorning },
        { "course-pages", kMorning, true },
        { "course-pages-pad", kMorning, true },
        { "course-last-page", kMorning, true },
        { "delete-by-touch", kMorning, true },
        { "delete-by-touch-pad", kMorning, true },
        { "rename-and-clear", kMorning, true },
        { "rename-and-clear-pad", kMorning, true },
        { "class-list", kMorning },
        { "add-an-exam", kMorning },
        { "add-an-exam-pad", kMorning },
        { "mail-an-exam", kMorning },
        { "settings-tour", kMorning },
        { "sharing", kMorning },
        { "exam-badge-at-midnight", { "--now", "2026-03-20 23:00" } },
        { "exam-two-hours-past", { "--now", "2026-03-20 09:00" } },
        { "today", kFeeds },
        { "tests-tour", kFeeds },
        { "class-list-pad", kFeeds },
        { "shell-phone", kEvening },
        { "shell-pad", kEvening },
        { "tab-week", kMorning },
        { "tab-week-pad", kMorning },
        { "tab-class-list", kMorning },
        { "tab-class-list-pad", kMorning },
        { "tab-more", kMorning },
        { "tab-more-pad", kMorning },
        { "tab-today", kFeeds },
        { "tab-today-pad", kFeeds },
        { "tab-exams", kFeeds },
        { "tab-exams-pad", kFeeds },
    };
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// The sample as the device's language makes it: its taps and presses name the words in that
// language, and every step is followed by "tree" and "alert". The texts it types are noted.
std::string playedScript(
    const std::string& sample, const std::string& script, const std::string& language, std::set<std::string>& typed)
{
    std::istringstream lines(script);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        auto hash = line.find('#');
        std::string command = trimmed(hash == std::string::npos ? line : line.substr(0, hash));
        if (command.find_first_not_of(' ') == std::string::npos)
            continue;
        for (const char* verb : { "tap ", "press ", "wait-until " }) {
            if (!command.starts_with(verb) || language != "zh-Hans")
                continue;
            std::string text = command.substr(std::string(verb).size());
            auto written = std::find_if(std::begin(kChineseTaps), std::end(kChineseTaps), [&](const ChineseTap& tap) {
                return verb == std::string(tap.verb) && text == tap.english && (!*tap.sample || sample == tap.sample);
            });
            if (written != std::end(kChineseTaps))
                command = std::string(verb) + written->chinese;
            else if (auto chinese = words().chineseFor.find(text); chinese != words().chineseFor.end())
                command = verb + chinese->second;
        }
        if (command.starts_with("type ")) {
            std::string text = command.substr(5);
            for (size_t at; (at = text.find("\\n")) != std::string::npos;)
                text.replace(at, 2, "\n");
            std::istringstream pieces(text);
            for (std::string piece; std::getline(pieces, piece);)
                typed.insert(piece);
        }
        // The store after each step keeps the names that came in a file, also once deleted.
        out += command + "\ntree\nalert\nstore\n";
    }
    return out;
}

struct Shown {
    std::vector<std::string> english; // on a Chinese device
    std::vector<std::string> chinese; // on an English device
    std::vector<std::string> cut;
    std::vector<std::string> pictures; // with words of another language
};

// The texts of the printed trees and alerts of a device of `language`.
Shown readScreens(const std::string& output, const std::set<std::string>& kept, const std::string& language)
{
    static const std::regex view(R"(^\s*[A-Za-z_][\w.:]* \([-\d.e+]+ [-\d.e+]+; [-\d.e+]+ [-\d.e+]+\)(.*)$)");
    static const std::regex quoted(R"re("((?:[^"\\]|\\.)*)")re");
    static const std::regex dialog(R"(^(?:alert|action sheet|message|button|prompt|field|note): (.*)$)");
    static const std::regex picture(R"( picture <([^<>:]+)(?::([^<>]+))?>)");
    Shown shown;
    std::set<std::string> reported;
    auto check = [&](const std::string& text, const std::string& line) {
        if (text.empty() || kept.count(text))
            return;
        if (language == "en") {
            if (hasChinese(text) && reported.insert(text).second)
                shown.chinese.push_back("\"" + text + "\" in: " + line);
        } else if (auto* english = words().englishMatch(text); english && reported.insert(text).second) {
            shown.english.push_back("\"" + text + "\" (" + english->where + ") in: " + line);
        }
    };
    // The classes of the views above the line being read, by depth.
    std::vector<std::string> above;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, view)) {
            size_t depth = line.find_first_not_of(' ') / 2;
            above.resize(std::min(above.size(), depth));
            // A button's title, or a line of the kit's tip box (its square is 128 points).
            bool checked = std::any_of(above.begin(), above.end(), [](const std::string& outer) {
                return outer.find("Button") != std::string::npos || outer.find(" 128 128)") != std::string::npos;
            });
            above.push_back(line.substr(line.find_first_not_of(' ')));
            std::string rest = match[1];
            for (std::sregex_iterator it(rest.begin(), rest.end(), picture), end; it != end; ++it) {
                std::string name = (*it)[1];
                if (wordPictures().count(name) && (*it)[2] != language && reported.insert("picture:" + name).second)
                    shown.pictures.push_back(
                        name + " (" + ((*it)[2].matched ? (*it)[2].str() : "shared") + ") in: " + line);
            }
            bool cut = checked && (rest.starts_with(" cut") || rest.find(" cut \"") != std::string::npos);
            for (std::sregex_iterator it(rest.begin(), rest.end(), quoted), end; it != end; ++it) {
                std::string text = (*it)[1];
                for (size_t at; (at = text.find("\\n")) != std::string::npos;)
                    text.replace(at, 2, "\n");
                check(text, line);
                // A name or note the user gave (a class's name and note in the week's small cells)
                // may be longer than any place that shows it.
                std::istringstream pieces(text);
                bool given = true;
                for (std::string piece; std::getline(pieces, piece);)
                    given = given && kept.count(piece);
                if (cut && !given && reported.insert("cut:" + line).second)
                    shown.cut.push_back(line);
            }
        } else if (std::regex_match(line, match, dialog)) {
            check(match[1], line);
        }
    }
    return shown;
}

// The strings of the store's report: names that came in a file or were typed.
std::set<std::string> storedStrings(const std::string& output)
{
    std::set<std::string> kept;
    static const std::regex value(R"re(^\s*"[^"]*": "((?:[^"\\]|\\.)*)",?$)re");
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, value))
            kept.insert(match[1]);
    }
    return kept;
}

std::string listed(const std::vector<std::string>& lines)
{
    std::string out;
    for (auto& line : lines)
        out += "\n  " + line;
    return out;
}

class SampleScreens : public ::testing::TestWithParam<Sample> { };

} // namespace

TEST_P(SampleScreens, SpeakTheDevicesLanguageAndShowTheirWordsWhole)
{
    auto& sample = GetParam();
    for (std::string language : { "en", "zh-Hans" }) {
        SCOPED_TRACE(language);
        test::TempDir dir;
        fs::copy(test::sourceDir() / "samples", dir / "samples", fs::copy_options::recursive);
        std::set<std::string> typed;
        test::writeFile(dir / "script.txt",
            playedScript(sample.script,
                test::readFile(test::sourceDir() / "samples" / (std::string(sample.script) + ".txt")), language, typed)
                + "figures\n");
        std::vector<std::string> argv { "/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir.path().string(),
            "/usr/bin/env", sample.shanghai ? "TZ=Asia/Shanghai" : "TZ=UTC", test::runnerBinary(), "--device",
            (dir / "device").string(), "--language", language };
        if (std::string(sample.script).ends_with("-pad")) {
            argv.push_back("--idiom");
            argv.push_back("pad");
        }
        argv.insert(argv.end(), sample.options.begin(), sample.options.end());
        argv.push_back("script.txt");
        auto result = test::run(argv);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        auto kept = storedStrings(result.out);
        kept.insert(typed.begin(), typed.end());
        auto shown = readScreens(result.out, kept, language);
        EXPECT_TRUE(shown.english.empty()) << "English on a Chinese device:" << listed(shown.english);
        EXPECT_TRUE(shown.chinese.empty()) << "Chinese on an English device:" << listed(shown.chinese);
        EXPECT_TRUE(shown.cut.empty()) << "texts cut:" << listed(shown.cut);
        EXPECT_TRUE(shown.pictures.empty()) << "pictures with words of another language:" << listed(shown.pictures);
        // The main thread never waited on a file, a large decode, the network or another thread.
        EXPECT_EQ(runner_figures::mainThreadReportsOf(result.out), 0) << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runner, SampleScreens, ::testing::ValuesIn(samples()), [](const ::testing::TestParamInfo<Sample>& info) {
        std::string name;
        for (char c : std::string(info.param.script))
            name += c == '-' ? '_' : c;
        return name;
    });

// The More tab's own screens on a Chinese device, phone and pad: the promote sheet from the
// heart, the support screen and the pad's follow-us sheet read Chinese, their buttons included.
TEST(LanguageRunner, TheMoreTabsScreensSpeakChinese)
{
    struct Case {
        const char* name;
        const char* idiom;
        std::string script;
        std::vector<std::string> shown;
    };
    const std::string more = "tap 知道了\ntap 更多\nadvance 1\n";
    const Case cases[] = {
        { "promote sheet", "phone", more + "tap 278 22\nadvance 1\ntree\n",
            { "推荐 Veltrane", "给我们评分", "在微博上推荐", "邮件", "短信", "取消" } },
        { "support screen", "phone", more + "tap 支持我们\nadvance 1\ntree\n",
            { "支持我们", "一杯茶", "一顿午饭", "一份夜宵", "捐助 1", "捐助 2", "捐助 3" } },
        { "follow-us sheet", "pad", "tap 知道了\ntap 更多\nadvance 1\ntap 微博\nadvance 1\ntree\n", { "关闭" } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::writeFile(dir / "script.txt", c.script);
        auto result = test::run({ test::runnerBinary(), "--device", (dir / "device").string(), "--language", "zh-Hans",
            "--idiom", c.idiom, "--now", "2026-03-04 10:30", (dir / "script.txt").string() });
        ASSERT_EQ(result.exitCode, 0) << result.err;
        for (auto& text : c.shown)
            EXPECT_NE(result.out.find("\"" + text + "\""), std::string::npos) << text << " in:\n" << result.out;
        auto shown = readScreens(result.out, {}, "zh-Hans");
        EXPECT_TRUE(shown.english.empty()) << "English on a Chinese device:" << listed(shown.english);
        EXPECT_TRUE(shown.cut.empty()) << "texts cut:" << listed(shown.cut);
        EXPECT_TRUE(shown.pictures.empty()) << "pictures with words of another language:" << listed(shown.pictures);
    }
}

// Every mail the application writes greets once, in the device's language, and its tip line reads
// in that language too: an exam mailed from its page and the promote sheet's mail, sent on an
// English and a Chinese device and read back from the Outbox with Python's email package.
TEST(LanguageRunner, MailsGreetOnceInTheDevicesLanguage)
{
    struct Case {
        const char* name;
        const char* sample; // played as the device's language makes it, or
        std::string script; // a script of its own
        const char* language;
        const char* greeting;
        std::vector<std::string> shown;
        std::vector<std::string> notShown;
    };
    const std::string promote = "advance 1\ntap 278 22\nadvance 1\n";
    const Case cases[] = {
        { "exam", "mail-an-exam", "", "en", "Hi,", { "Tips:" }, { "你好", "提示" } },
        { "exam", "mail-an-exam", "", "zh-Hans", "你好，", { "提示：" }, { "Hi,", "Tips:" } },
        { "promote", "", "tap Got It\ntap More\n" + promote + "tap Email\nadvance 1\ncomposer send\nadvance 1\n", "en",
            "Hi,", {}, { "Hello", "你好" } },
        { "promote", "", "tap 知道了\ntap 更多\n" + promote + "tap 邮件\nadvance 1\ncomposer send\nadvance 1\n",
            "zh-Hans", "你好，", {}, { "Hi,", "Hello" } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.language);
        test::TempDir dir;
        std::set<std::string> typed;
        std::string script = *c.sample
            ? playedScript(c.sample, test::readFile(test::sourceDir() / "samples" / (std::string(c.sample) + ".txt")),
                c.language, typed)
            : c.script;
        test::writeFile(dir / "script.txt", script);
        // The samples save their pictures where they run: in the test's own folder.
        auto result = test::run({ "/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir.path().string(),
            test::runnerBinary(), "--device", (dir / "device").string(), "--language", c.language, "--now",
            "2026-03-04 10:30", (dir / "script.txt").string() });
        ASSERT_EQ(result.exitCode, 0) << result.err;
        // The text of the mail's HTML body as a mail program shows it: tags and the style gone.
        auto text = test::python(R"(
import email, email.policy, glob, html.parser, sys
class Text(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(); self.out = []; self.skip = False
    def handle_starttag(self, tag, attrs):
        self.skip = tag == 'style'
        if tag == 'br': self.out.append('\n')
    def handle_endtag(self, tag): self.skip = False
    def handle_data(self, data):
        if not self.skip: self.out.append(data)
files = sorted(glob.glob(sys.argv[1] + '/Outbox/*.eml'))
assert len(files) == 1, files
m = email.message_from_binary_file(open(files[0], 'rb'), policy=email.policy.default)
assert not m.defects
body = m.get_body(('html',))
parser = Text(); parser.feed(body.get_content())
print(''.join(parser.out).strip(), end='')
)",
            { (dir / "device").string() });
        EXPECT_TRUE(text.starts_with(c.greeting)) << text;
        EXPECT_EQ(text.find(c.greeting, 1), std::string::npos) << "a second greeting:\n" << text;
        for (auto& words : c.shown)
            EXPECT_NE(text.find(words), std::string::npos) << words << " not in:\n" << text;
        for (auto& words : c.notShown)
            EXPECT_EQ(text.find(words), std::string::npos) << words << " in:\n" << text;
    }
}

// Buttons that show only a picture are named for assistive technology in the device's language:
// the nearby overlay's help and its guide's close, the notification tips bar's close and the
// notification guide's close, reached on a Chinese phone as a person reaches them.
TEST(LanguageRunner, PictureButtonsAreNamedInTheDevicesLanguage)
{
    test::TempDir dir;
    // The tips bar comes once the nearby guide was seen, when the application comes back.
    test::writeFile(dir / "script.txt",
        "tap 知道了\nshare nearby\nadvance 1\ntree\ntap 帮助\nadvance 1\ntree\ntap 知道了\nadvance 1\ntap "
        "关闭\nadvance 1\n"
        "background\nforeground\nadvance 2\ntree\ntap 打开通知，不错过每一节课\nadvance 1\ntree\n");
    auto result = test::run({ test::runnerBinary(), "--device", (dir / "device").string(), "--language", "zh-Hans",
        "--now", "2026-03-04 10:30", (dir / "script.txt").string() });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (const char* label : { "帮助", "关闭", "关闭提示", "关闭引导" })
        EXPECT_NE(result.out.find(std::string("\"") + label + "\""), std::string::npos) << label << " in:\n"
                                                                                        << result.out;
    auto shown = readScreens(result.out, {}, "zh-Hans");
    EXPECT_TRUE(shown.english.empty()) << "English on a Chinese device:" << listed(shown.english);
    EXPECT_TRUE(shown.pictures.empty()) << "pictures with words of another language:" << listed(shown.pictures);
}
