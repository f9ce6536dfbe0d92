#include "kit/QVDownloadFolder.h"

#include "net/NetworkActivity.h"
#include "ns/DispatchQueue.h"
#include "ns/Sandbox.h"

#include <filesystem>
#include <mutex>
#include <set>

std::string QVDownloadFolder::path() { return ns::temporaryDirectory() + "Downloads/"; }

void QVDownloadFolder::prepare()
{
    static std::mutex s_lock;
    // Guards: the folders this process emptied (one device's in the application; a test process
    // may run several devices).
    static std::set<std::string> s_emptied;
    // Named without its trailing slash, so that a link standing at the path is removed, not followed.
    auto folder = std::filesystem::path(path()).parent_path();
    std::lock_guard guard(s_lock);
    std::error_code error;
    // No download of this process has written into the folder yet: whatever is there was left by
    // a process that ended before its downloads did.
    if (s_emptied.insert(folder.string()).second)
        std::filesystem::remove_all(folder, error);
    std::filesystem::create_directories(folder, error);
}

void QVDownloadFolder::prepareAtLaunch()
{
    // Counted as a load under way, as the downloads it comes before are: whoever waits for the
    // network waits for it too.
    ns::DispatchQueue::global()->async([load = net::NetworkActivity::beginLoad()]() mutable {
        prepare();
        load.reset();
    });
}
