/*
 * Forks a Python script as a local server and keeps its pid until the destructor ends it, and
 * writes the plist that names an HTTP proxy for a device.
 */
#include "support/ScriptServer.h"

#include "support/Ports.h"
#include "support/TestSupport.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

ScriptServer::ScriptServer(const std::string& script, const std::vector<std::string>& args)
{
    // Another test may take a free port between the asking and the binding: try a few.
    for (int attempt = 0; attempt < 3 && !m_up; ++attempt) {
        m_port = freePort();
        std::vector<std::string> argv { "/usr/bin/python3", (sourceDir() / script).string(), std::to_string(m_port) };
        argv.insert(argv.end(), args.begin(), args.end());
        m_pid = fork();
        if (m_pid == 0) {
            std::vector<char*> raw;
            for (auto& argument : argv)
                raw.push_back(argument.data());
            // execv finds the end of the arguments by this null; the pointers before it lead into
            // the strings of `argv`, which must stay alive until the call.
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            // Reached only when execv failed: _exit skips the exit handlers and buffered output
            // the child copied from the test process.
            _exit(127);
        }
        m_up = waitForPort(m_port);
        if (!m_up && m_pid > 0) {
            kill(m_pid, SIGTERM);
            // Reaps the child so that no zombie stays; the -1 then keeps the destructor from
            // signalling a pid the system may have given to another process.
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
}

ScriptServer::~ScriptServer()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

std::string ScriptServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void useHTTPProxy(const std::filesystem::path& deviceRoot, uint16_t port)
{
    std::filesystem::create_directories(deviceRoot);
    writePlistWithPython(deviceRoot / "NetworkState.plist",
        "{'Proxies': {'HTTPEnable': 1, 'HTTPProxy': '127.0.0.1', 'HTTPPort': " + std::to_string(port) + "}}");
}

} // namespace test
