#pragma once

#include <cstdint>

// Ports on the loopback interface for the local servers of tests and benchmarks. No test framework
// here: the benchmarks use it too.
namespace test {

// A port no one listens on at the moment of asking (the system's pick for a fresh socket).
uint16_t freePort();
// Waits (bounded) until something accepts connections on 127.0.0.1 at the port.
bool waitForPort(uint16_t port, double seconds = 10);

} // namespace test
