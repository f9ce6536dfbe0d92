#pragma once

#include <cstddef>
#include <cstdint>

// Ports on the loopback interface for the local servers of tests and benchmarks. No test framework
// here: the benchmarks use it too.
namespace test {

// A port no one listens on at the moment of asking (the system's pick for a fresh socket).
uint16_t freePort();
// Waits (bounded) until something accepts connections on 127.0.0.1 at the port.
bool waitForPort(uint16_t port, double seconds = 10);
// Waits (bounded, without turning any run loop) until this process's connections to 127.0.0.1 at
// the port hold at least `bytes` unread bytes: what a device finds waiting after it slept.
bool waitForUnreadBytesFrom(uint16_t port, size_t bytes, double seconds = 10);

} // namespace test
