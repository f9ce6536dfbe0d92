#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

int main(int argc, char** argv)
{
    // Every test sees the same time zone and locale whatever the machine's settings.
    setenv("TZ", "UTC", 0);
    // Host names are looked up on a closed network (see net::Connection::systemResolver), here and
    // in every runner a test starts: the machine's name server may answer at once or never.
    setenv("VELTRANE_CLOSED_NETWORK", "1", 0);
    std::setlocale(LC_ALL, "C.UTF-8");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
