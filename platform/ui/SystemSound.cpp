/*
 * Appends each sound number to one process-wide list under a mutex and hands readers a copy of it.
 */
#include "ui/SystemSound.h"

#include <mutex>

namespace ui {

namespace {

    struct Played {
        // Guards: sounds.
        std::mutex lock;
        std::vector<uint32_t> sounds;
    };

    Played& played()
    {
        // Never deleted, so a sound played while other statics are destroyed still finds its lock
        // and list.
        static Played* instance = new Played;
        return *instance;
    }

} // namespace

void playSystemSound(uint32_t soundID)
{
    auto& record = played();
    std::lock_guard guard(record.lock);
    record.sounds.push_back(soundID);
}

std::vector<uint32_t> playedSystemSoundsForTesting()
{
    auto& record = played();
    std::lock_guard guard(record.lock);
    return record.sounds;
}

void clearPlayedSystemSoundsForTesting()
{
    auto& record = played();
    std::lock_guard guard(record.lock);
    record.sounds.clear();
}

} // namespace ui
