#pragma once

// The names of the exceptions the tag manager raises and catches (as ns::Exception).
inline constexpr const char* TAGIllegalArgumentException = "IllegalArgumentException";
inline constexpr const char* TAGInvalidResourceException = "InvalidResourceException";
inline constexpr const char* TAGListenerPushLoopException = "TAGListenerPushLoop";
inline constexpr const char* TAGNoSuchAlgorithmException = "NoSuchAlgorithmException";
