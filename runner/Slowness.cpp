#include "runner/Slowness.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <time.h>

namespace {

struct Shape {
    virtual ~Shape() = default;
    virtual double area() const = 0;
};
struct Box : Shape {
    Box(double w, double h)
        : width(w)
        , height(h)
    {
    }
    double area() const override { return width * height; }
    double width;
    double height;
};
struct Disc : Shape {
    explicit Disc(double r)
        : radius(r)
    {
    }
    double area() const override { return 3.14159 * radius * radius; }
    double radius;
};

// The application's kind of work: small objects made and shared, virtual calls, casts, strings
// built and kept in a map.
__attribute__((noinline)) uint64_t objectWork(int rounds)
{
    uint64_t sum = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::shared_ptr<Shape>> shapes;
        std::map<std::string, double> byName;
        for (int i = 0; i < 64; ++i) {
            std::shared_ptr<Shape> shape = i % 3 ? std::shared_ptr<Shape>(std::make_shared<Box>(i, i + 1))
                                                 : std::shared_ptr<Shape>(std::make_shared<Disc>(i));
            std::string name = "shape " + std::to_string(i) + (dynamic_cast<Box*>(shape.get()) ? " box" : " disc");
            byName[name] = shape->area();
            shapes.push_back(std::move(shape));
        }
        for (auto& [name, area] : byName)
            sum += name.size() + uint64_t(area);
    }
    return sum;
}

// Work in registers only (unsigned arithmetic, no memory): no sanitizer checks any of it, so it
// runs as fast in every build and stands for the machine's speed.
__attribute__((noinline)) uint64_t registerWork(uint64_t rounds)
{
    uint64_t x = 88172645463325252ull;
    uint64_t sum = 0;
    for (uint64_t i = 0; i < rounds; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        sum += x;
    }
    return sum;
}

// The ratio of the two in a plain optimised build, measured on machines of the project's kind.
#if defined(__clang__)
constexpr double kPlainRatio = 0.66;
#else
constexpr double kPlainRatio = 0.33;
#endif

// The processor time one round of `objectWork(400)` takes in a plain optimised build on a quiet
// machine of the project's kind.
constexpr double kQuietObjectWorkSeconds = 0.004;

double threadSeconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

} // namespace

double measureBuildSlowness()
{
    using Clock = std::chrono::steady_clock;
    volatile uint64_t sink = 0;
    std::vector<double> ratios;
    // The median of a few rounds, each timing both halves back to back: other work on the machine
    // stretches a round, not the median.
    for (int round = 0; round < 7; ++round) {
        auto began = Clock::now();
        sink = sink + objectWork(200);
        auto between = Clock::now();
        sink = sink + registerWork(2000000);
        auto ended = Clock::now();
        double objects = std::chrono::duration<double>(between - began).count();
        double registers = std::chrono::duration<double>(ended - between).count();
        if (registers > 0)
            ratios.push_back(objects / registers);
    }
    if (ratios.empty())
        return 1;
    std::sort(ratios.begin(), ratios.end());
    // Never faster than a plain build, and a bound that stays a bound.
    return std::clamp(ratios[ratios.size() / 2] / kPlainRatio, 1.0, 100.0);
}

double buildSlowness()
{
#ifdef VELTRANE_RUNNER_SANITIZED
    static const double s_slowness = measureBuildSlowness();
    return s_slowness;
#else
    return 1;
#endif
}

double measureProcessorSlowness()
{
    volatile uint64_t sink = 0;
    std::vector<double> rounds;
    // The thread's own processor time, so that waiting for a core does not count; what a busy
    // machine does to that time (cores shared by two threads, caches and memory shared by every
    // process) stretches this work as it stretches the application's.
    for (int round = 0; round < 7; ++round) {
        double began = threadSeconds();
        sink = sink + objectWork(400);
        rounds.push_back(threadSeconds() - began);
    }
    std::sort(rounds.begin(), rounds.end());
    return std::clamp(rounds[rounds.size() / 2] / kQuietObjectWorkSeconds, 1.0, 100.0);
}
