/*
 * Sends each message either to the installed handler or, when there is none, as one stamped line
 * to standard error. The handler lives in a single process-wide slot under a mutex, and installing
 * one hands back the one it replaces. LogCapture builds on that exchange: it installs a handler
 * that appends to its own list and puts the previous handler back when it is destroyed.
 */
#include "ns/Log.h"

#include "ns/Date.h"
#include "ns/ProcessInfo.h"
#include "ns/TimeZone.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace ns {

namespace {

    struct Sink {
        // Guards: handler.
        std::mutex lock;
        LogHandler handler;
    };

    Sink& sink()
    {
        static Sink* s = new Sink;
        return *s;
    }

    std::string timestamp()
    {
        Date now = Date::now();
        // The zone's offset is added first and gmtime_r then only splits the sum, so midnight UTC
        // prints as 08:00 in a zone 28800 seconds ahead.
        double local = now.timeIntervalSince1970() + TimeZone::defaultTimeZone().secondsFromGMT(now);
        if (!std::isfinite(local))
            local = 0;
        // Rounding down keeps the fraction positive before 1970: -0.25 gives -1 and 750 ms.
        double whole = std::floor(local);
        std::time_t seconds = static_cast<std::time_t>(whole);
        // A time just below a whole second can leave a fraction that rounds to 1.0; without the
        // cap it would print four digits.
        int millis = std::min(999, int((local - whole) * 1000));
        std::tm parts {};
        gmtime_r(&seconds, &parts);
        char out[64];
        std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d.%03d", parts.tm_year + 1900, parts.tm_mon + 1,
            parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
        return out;
    }

    void writeToStandardError(std::string_view message)
    {
        std::string line = timestamp();
        char ids[64];
        std::snprintf(ids, sizeof ids, "[%d:%ld] ", int(getpid()), long(syscall(SYS_gettid)));
        line += ' ';
        line += ProcessInfo::processInfo().processName();
        line += ids;
        line.append(message);
        if (line.empty() || line.back() != '\n')
            line += '\n';
        // One write, so that lines of several threads never interleave.
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
            // On an error the rest of the line is dropped, and the caller is not told.
            if (n <= 0)
                break;
            done += size_t(n);
        }
    }

} // namespace

LogHandler setLogHandler(LogHandler handler)
{
    auto& s = sink();
    std::lock_guard guard(s.lock);
    std::swap(s.handler, handler);
    return handler;
}

void logMessage(std::string_view message)
{
    auto& s = sink();
    LogHandler handler;
    {
        std::lock_guard guard(s.lock);
        // The handler is copied and called outside the lock, so it may itself log or install
        // another handler without deadlock. It may therefore still run shortly after being
        // replaced.
        handler = s.handler;
    }
    if (handler)
        handler(message);
    else
        writeToStandardError(message);
}

struct LogCapture::State {
    // Guards: messages.
    mutable std::mutex lock;
    std::vector<std::string> messages;
};

LogCapture::LogCapture()
    : m_state(std::make_shared<State>())
{
    // The handler shares ownership of the state, so a call under way on another thread stays valid
    // after the capture is gone.
    m_previous = setLogHandler([state = m_state](std::string_view message) {
        std::lock_guard guard(state->lock);
        state->messages.emplace_back(message);
    });
}

// Captures must end in the reverse order of their creation, or an outer one's handler is put back
// after its end.
LogCapture::~LogCapture() { setLogHandler(std::move(m_previous)); }

std::vector<std::string> LogCapture::messages() const
{
    std::lock_guard guard(m_state->lock);
    return m_state->messages;
}

} // namespace ns
