#include "Sweep.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

// The table's own tests, or one launch of a store's life that a test plays in a process of its own
// (see playLaunch): a process that is killed, or one that runs on a small disk of its own.
int main(int argc, char** argv)
{
    // Every test sees the same time zone and locale whatever the machine's settings.
    setenv("TZ", "UTC", 0);
    setenv("VELTRANE_CLOSED_NETWORK", "1", 0);
    std::setlocale(LC_ALL, "C.UTF-8");
    if (argc > 1 && std::strcmp(argv[1], storetable::kLaunchOption) == 0)
        return storetable::playLaunch(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
