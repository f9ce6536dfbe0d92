#pragma once

#include <string>

// The folder of the application's tmp folder that the kit's downloads are written into while their
// bodies arrive. Nothing in it outlives the process that wrote it: a process killed in the middle
// of a download leaves its part files there, and the next process empties the folder before it
// writes anything of its own into it.
class QVDownloadFolder {
public:
    // The folder, with a trailing slash; nothing is read or made.
    static std::string path();
    // Makes the folder, emptied of what an earlier process left the first time this process asks
    // for it. A download writes into the folder only after this returned. Touches the disk: never
    // on the main thread.
    static void prepare();
    // At launch: prepares the folder away from the main thread, so that what a killed process left
    // goes even when this one downloads nothing.
    static void prepareAtLaunch();
};
