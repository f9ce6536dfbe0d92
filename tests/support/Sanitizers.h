#pragma once

// VELTRANE_TEST_UNDER_SANITIZER is 1 in a build under AddressSanitizer or ThreadSanitizer: their
// frames are larger, or their record of the call stack bounded, so a test that recurses deep on
// purpose recurses less there. GCC says so with __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__;
// clang (14 at least) defines neither and answers through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELTRANE_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELTRANE_TEST_UNDER_SANITIZER 1
#endif
#endif
#ifndef VELTRANE_TEST_UNDER_SANITIZER
#define VELTRANE_TEST_UNDER_SANITIZER 0
#endif

// VELTRANE_TEST_UNDER_TSAN is 1 in a build under ThreadSanitizer, whose slowdown of memory-heavy
// work runs to tens of times.
#if defined(__SANITIZE_THREAD__)
#define VELTRANE_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELTRANE_TEST_UNDER_TSAN 1
#endif
#endif
#ifndef VELTRANE_TEST_UNDER_TSAN
#define VELTRANE_TEST_UNDER_TSAN 0
#endif
