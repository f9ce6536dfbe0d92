#pragma once

#include <cstdint>

// Error domains and codes of the legacy tracker and its hit store. The codes are 32-bit signed.
inline constexpr const char* kALTrackerErrorDomain = "com.analytics.ALTrackerError";
inline constexpr const char* kALPersistentEventStoreErrorDomain = "com.analytics.ALPersistentEventStoreError";

// The tracker is not started.
inline constexpr int64_t kALErrorNotStarted = 0xBADA55;
// Invalid input, or a full hit store.
inline constexpr int64_t kALErrorInvalidInput = 0xBADE7A9;
// More than 500 events in one working state.
inline constexpr int64_t kALErrorTooManyEvents = int32_t(0xBAD5704Eu);
// A referrer was set while the store has no database.
inline constexpr int64_t kALErrorReferrerWithoutDatabase = int32_t(0xBADBADDBu);
// The store has no database.
inline constexpr int64_t kALErrorNoDatabase = int32_t(0xDEADC0DEu);
