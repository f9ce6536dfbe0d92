// Every bundle speaks both of the application's languages: each string table of a bundle's
// English folder has its Chinese twin with the same keys, and the other way round. A key that one
// language lacks shows the other language's words (or the bare key) on that device.
#include "ns/Data.h"
#include "ns/StringsFile.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kLanguages = { "en", "zh-Hans" };

// Every folder holding `.lproj` folders, under the application's resources and the platform's own.
std::vector<fs::path> localizedBundles()
{
    std::set<fs::path> bundles;
    for (const char* top : { "resources", "platform" }) {
        for (auto& entry : fs::recursive_directory_iterator(test::sourceDir() / top)) {
            if (entry.is_directory() && entry.path().extension() == ".lproj")
                bundles.insert(entry.path().parent_path());
        }
    }
    return { bundles.begin(), bundles.end() };
}

std::set<std::string> tableNames(const fs::path& folder)
{
    std::set<std::string> names;
    if (fs::is_directory(folder)) {
        for (auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() == ".strings")
                names.insert(entry.path().stem().string());
        }
    }
    return names;
}

std::set<std::string> keysOf(const fs::path& table)
{
    auto contents = test::readFile(table);
    auto parsed = ns::parseStringsFile(ns::Data(contents.data(), contents.size()));
    EXPECT_FALSE(parsed.isError()) << table << ": " << parsed.error().localizedDescription();
    std::set<std::string> keys;
    if (!parsed.isError()) {
        for (auto& [key, value] : parsed.value())
            keys.insert(key);
    }
    return keys;
}

std::string listed(const std::vector<std::string>& keys)
{
    std::string out;
    for (auto& key : keys)
        out += "\n    \"" + key + "\"";
    return out;
}

} // namespace

TEST(StringTables, EveryBundleIsInBothLanguages)
{
    auto bundles = localizedBundles();
    // The application's bundle, its three kits' bundles and the platform's own.
    ASSERT_GE(bundles.size(), 5u);
    for (auto& bundle : bundles) {
        SCOPED_TRACE(bundle.string());
        for (auto& language : kLanguages)
            EXPECT_TRUE(fs::is_directory(bundle / (language + ".lproj"))) << "no " << language << ".lproj";
    }
}

TEST(StringTables, EveryKeyIsInBothLanguages)
{
    for (auto& bundle : localizedBundles()) {
        std::set<std::string> tables;
        for (auto& language : kLanguages)
            tables.merge(tableNames(bundle / (language + ".lproj")));
        for (auto& table : tables) {
            SCOPED_TRACE((bundle / table).string());
            std::vector<std::set<std::string>> keys;
            for (auto& language : kLanguages) {
                auto path = bundle / (language + ".lproj") / (table + ".strings");
                EXPECT_TRUE(fs::exists(path)) << "missing " << path;
                keys.push_back(fs::exists(path) ? keysOf(path) : std::set<std::string>());
            }
            for (size_t i = 0; i < kLanguages.size(); ++i) {
                for (size_t j = 0; j < kLanguages.size(); ++j) {
                    if (i == j)
                        continue;
                    std::vector<std::string> missing;
                    std::set_difference(
                        keys[i].begin(), keys[i].end(), keys[j].begin(), keys[j].end(), std::back_inserter(missing));
                    EXPECT_TRUE(missing.empty())
                        << "keys of " << kLanguages[i] << " missing from " << kLanguages[j] << ":" << listed(missing);
                }
            }
        }
    }
}
