// A second process for the foundation tests: it starts as a fresh device process would (settings
// from the environment only) and reports what it finds.
//
//   ns_helper home                      prints the device root, home and temporary folders
//   ns_helper defaults-get KEY...       prints "KEY=<description>" of each standard default
//   ns_helper defaults-set KEY VALUE    stores a string default and exits without synchronizing
//   ns_helper defaults-set-and-remove-device KEY VALUE
//                                       the same, with the device folder removed before it exits

#include "ns/Sandbox.h"
#include "ns/UserDefaults.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

int main(int argc, char** argv)
{
    if (argc >= 2 && !std::strcmp(argv[1], "home")) {
        std::printf("%s\n%s\n%s\n", ns::Sandbox::deviceRoot().c_str(), ns::homeDirectory().c_str(),
            ns::temporaryDirectory().c_str());
        return 0;
    }
    if (argc >= 2 && !std::strcmp(argv[1], "defaults-get")) {
        auto& defaults = ns::UserDefaults::standardUserDefaults();
        for (int i = 2; i < argc; ++i) {
            ns::Value value = defaults.objectForKey(argv[i]);
            std::printf("%s=%s\n", argv[i], value.isNull() ? "(none)" : value.description().c_str());
        }
        return 0;
    }
    if (argc == 4 && !std::strcmp(argv[1], "defaults-set")) {
        ns::UserDefaults::standardUserDefaults().setObject(ns::Value(argv[3]), argv[2]);
        return 0;
    }
    if (argc == 4 && !std::strcmp(argv[1], "defaults-set-and-remove-device")) {
        ns::UserDefaults::standardUserDefaults().setObject(ns::Value(argv[3]), argv[2]);
        std::filesystem::remove_all(ns::Sandbox::deviceRoot());
        return 0;
    }
    std::fprintf(stderr,
        "usage: ns_helper home | defaults-get KEY... | defaults-set KEY VALUE | defaults-set-and-remove-device KEY "
        "VALUE\n");
    return 2;
}
