#pragma once

#include "ns/Thread.h"

#include <cassert>

// UI objects live on the main thread; debug builds stop at the first use from another thread.
#ifndef NDEBUG
#define UI_ASSERT_MAIN_THREAD() assert(ns::Thread::isMainThread() && "UI object used off the main thread")
#else
#define UI_ASSERT_MAIN_THREAD() ((void)0)
#endif
