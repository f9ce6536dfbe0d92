#include "ns/Date.h"

#include <cstdio>
#include <cstring>

// The runner plays the device and the user. Until the application's stores and screens exist it
// only tells what it is.
int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::printf("usage: veltrane [--device DIR] [SCRIPT]\n");
            return 0;
        }
    }
    std::printf("veltrane: device runner (%s)\n", ns::Date::now().description().c_str());
    return 0;
}
