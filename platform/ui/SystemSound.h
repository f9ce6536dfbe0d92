#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace ui {

// The system's short sounds by number (1104 is the keyboard click). Headless, a sound is a record:
// the device has no speaker here, so what was played is kept for whoever listens (the runner prints
// it, tests read it).
void playSystemSound(uint32_t soundID);

// The sounds played so far in this process, oldest first.
std::vector<uint32_t> playedSystemSoundsForTesting();
void clearPlayedSystemSoundsForTesting();

} // namespace ui
