#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test {

// A server script of the tests (Debian's Python) run on a free port of 127.0.0.1 until the object
// goes: `script` (relative to the source tree) gets the port as its first argument, then `args`.
// Waits (bounded) until the port accepts connections; stopped by its pid.
class ScriptServer {
public:
    explicit ScriptServer(const std::string& script, const std::vector<std::string>& args = {});
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    uint16_t port() const { return m_port; }
    bool isRunning() const { return m_up; }
    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string& path) const;

private:
    uint16_t m_port { 0 };
    pid_t m_pid { -1 };
    bool m_up { false };
};

// Names the HTTP proxy at 127.0.0.1:`port` in the NetworkState.plist of the device in `deviceRoot`
// (before its first launch): every web address the application loads is asked of that proxy, so no
// load waits on the computer's own name lookups.
void useHTTPProxy(const std::filesystem::path& deviceRoot, uint16_t port);

} // namespace test
