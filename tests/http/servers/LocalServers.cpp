#include "LocalServers.h"

#include "net/Connection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace servers {

// Stops the child this object already owns before taking over the other one, so assigning an empty
// Process is a way to end a child. The source is left at -1, which keeps two objects from
// signalling the same pid.
Process& Process::operator=(Process&& other) noexcept
{
    if (this != &other) {
        stop();
        m_pid = other.m_pid;
        other.m_pid = -1;
    }
    return *this;
}

void Process::stop()
{
    // Besides an empty object this catches the -1 of a failed fork. Passing it on would be
    // harmful: kill() takes 0 as the caller's process group and -1 as every process it may signal.
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status;
    // Blocks until the child has ended and reaps it, so no zombie stays behind. Only after that
    // may the system reuse the pid, which is why m_pid is cleared next and a second stop() does
    // nothing.
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

// Returns the child's pid, or -1 if fork fails. A program that cannot be executed is not reported
// here: the child exits with 127, and callers notice because its port never opens or its pipe
// closes without a line.
static pid_t spawn(const std::vector<std::string>& argv, int stdoutFd = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        // The copy made by dup2 does not inherit close-on-exec, so a pipe end opened with
        // O_CLOEXEC survives the exec as standard output alone.
        dup2(stdoutFd >= 0 ? stdoutFd : null, 1);
        dup2(null, 2);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer. The other pointers borrow
        // the strings in argv, which stay alive until the exec replaces the process.
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips exit handlers and the flushing of stdio buffers, both of which are copies
        // belonging to the parent.
        _exit(127);
    }
    return pid;
}

// Replaces every occurrence of each key, in list order: with @PORT@ given as 8080, "listen
// @PORT@;" becomes "listen 8080;". The search restarts at the beginning after each replacement, so
// a value must not contain its own key or the loop would not end. A later key inside an earlier
// value is replaced too.
static std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values)
{
    for (auto& [key, value] : values) {
        size_t at;
        while ((at = text.find(key)) != std::string::npos)
            text.replace(at, key.size(), value);
    }
    return text;
}

static std::filesystem::path serversDir() { return test::sourceDir() / "tests" / "http" / "servers"; }

// Builds a self-signed CA, then a server key with a signing request, then the certificate the CA
// signs from it; each step reads files of the one before. The keys carry no passphrase, since a
// server started with /dev/null as input could not be asked for one.
static void makeCertificates(const std::filesystem::path& dir)
{
    auto d = dir.string();
    test::run({ "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
        d + "/ca.pem", "-days", "2", "-subj", "/CN=Veltrane Test CA" });
    test::run({ "openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key", "-out",
        d + "/server.csr", "-subj", "/CN=127.0.0.1" });
    test::writeFile(dir / "san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    test::run({ "openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
        "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/san.ext" });
}

std::unique_ptr<Nginx> Nginx::start(uint16_t apachePort)
{
    auto nginx = std::unique_ptr<Nginx>(new Nginx);
    auto& dir = nginx->m_dir;
    auto www = dir.path() / "www";
    // nginx's workers drop to an unprivileged user when it starts as root.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    for (auto sub : { "gzip", "static", "slow", "sub", "cache", "cache/gzip" })
        std::filesystem::create_directories(www / sub);
    for (auto name : { "fresh.txt", "expires.txt", "stale.txt", "no-store.txt", "private-no-store.txt", "pragma.txt",
             "no-cache-no-store.txt", "no-store-max-age.txt", "two-fields.txt", "private-max-age.txt", "cookie.txt",
             "page.php", "photo.JPG" })
        test::writeFile(www / "cache" / name, std::string("cached body of ") + name + "\n");
    test::writeFile(www / "ok.txt", "ok\n");
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "Line " + std::to_string(i) + " of a text that compresses well.\n";
    test::writeFile(www / "gzip" / "text.txt", text);
    test::writeFile(www / "static" / "pre.txt", text);
    test::writeFile(www / "cache" / "gzip" / "text.txt", text);
    test::run({ "gzip", "-k", "-9", (www / "static" / "pre.txt").string() });
    std::string big(200000, '\0');
    // A fixed pattern, so the content is the same on every run. For i = 1, 7919 >> 3 is 989, whose
    // low byte is 221; for i = 2 it is 187.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char((i * 7919) >> 3);
    test::writeFile(www / "slow" / "big.bin", big);
    test::writeFile(www / "big.bin", big);
    makeCertificates(dir.path());
    // A free port can be taken by another test's server before nginx binds it (nginx then exits):
    // a start that does not come up is tried again on other ports.
    for (int attempt = 0; attempt < 3; ++attempt) {
        nginx->m_port = freePort();
        nginx->m_tlsPort = freePort();
        auto config = fill(test::readFile(serversDir() / "nginx.conf"),
            { { "@PREFIX@", dir.path().string() }, { "@PORT@", std::to_string(nginx->m_port) },
                { "@TLS_PORT@", std::to_string(nginx->m_tlsPort) }, { "@APACHE_PORT@", std::to_string(apachePort) } });
        test::writeFile(dir / "nginx.conf", config);
        // "daemon off;" keeps nginx in the foreground, so the pid held here is the master process
        // that stop() has to signal.
        nginx->m_process = Process(
            spawn({ "nginx", "-p", dir.path().string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;" }));
        if (waitForPort(nginx->m_port) && waitForPort(nginx->m_tlsPort))
            return nginx;
        // Ends the failed attempt before the next one begins. Without this, the next spawn would
        // run while the old child still used the same directory, because the new process is
        // created before the move assignment stops the old one.
        nginx->m_process = Process();
    }
    return nullptr;
}

std::vector<std::string> Nginx::accessLog(size_t expectedLines) const { return readLog("access.log", expectedLines); }

std::vector<std::string> Nginx::statusLog(size_t expectedLines) const { return readLog("status.log", expectedLines); }

// Reads the whole file again about every 5 ms. After five seconds it returns what is there, so a
// caller can get fewer lines than expected and must check the count. With 0 expected it returns
// after the first read.
std::vector<std::string> Nginx::readLog(const std::string& name, size_t expectedLines) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        std::vector<std::string> lines;
        std::istringstream in(test::readFile(m_dir / name));
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        if (lines.size() >= expectedLines || std::chrono::steady_clock::now() > deadline)
            return lines;
        poll(nullptr, 0, 5); // nginx has not written the line yet
    }
}

std::unique_ptr<Apache> Apache::start()
{
    auto apache = std::unique_ptr<Apache>(new Apache);
    auto& dir = apache->m_dir;
    apache->m_port = freePort();
    auto config = fill(test::readFile(serversDir() / "apache2.conf"),
        { { "@PREFIX@", dir.path().string() }, { "@PORT@", std::to_string(apache->m_port) } });
    test::writeFile(dir / "httpd.conf", config);
    for (auto* area : { "basic", "digest" }) {
        std::filesystem::create_directories(dir.path() / "www" / area);
        test::writeFile(dir.path() / "www" / area / "secret.txt", std::string("the ") + area + " secret\n");
    }
    test::run({ "htpasswd", "-cbB", (dir / "htpasswd").string(), Apache::user(), Apache::password() });
    // htdigest only reads passwords from a terminal; its line is user:realm:MD5(user:realm:password).
    test::writeFile(dir / "htdigest",
        test::python("import hashlib, sys; u, r, p = sys.argv[1:]; "
                     "print('%s:%s:%s' % (u, r, hashlib.md5(('%s:%s:%s' % (u, r, p)).encode()).hexdigest()))",
            { Apache::user(), "digest realm", Apache::password() }));
    apache->m_process
        = Process(spawn({ "apache2", "-d", dir.path().string(), "-f", (dir / "httpd.conf").string(), "-DFOREGROUND" }));
    if (!waitForPort(apache->m_port))
        return nullptr;
    return apache;
}

// Runs the script with its standard output on a pipe and takes the port from there, so no free
// port has to be guessed beforehand. Returns null if the pipe cannot be made or the first line is
// empty.
std::unique_ptr<ScriptServer> ScriptServer::start(const std::string& script, const std::vector<std::string>& args)
{
    auto server = std::unique_ptr<ScriptServer>(new ScriptServer);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return nullptr;
    std::vector<std::string> command { "/usr/bin/python3", (serversDir() / script).string() };
    command.insert(command.end(), args.begin(), args.end());
    server->m_process = Process(spawn(command, out[1]));
    // The parent must drop its own write end: if the script dies before printing, read() then
    // reports end of file instead of blocking forever.
    close(out[1]);
    // The first line is the port; reading it waits until the server listens.
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    // From here on nobody reads the pipe, so a script can use standard output only for its port
    // line.
    close(out[0]);
    if (line.empty())
        return nullptr;
    server->m_port = uint16_t(std::stoi(line));
    return server;
}

static std::vector<std::string> linesOf(const std::filesystem::path& file)
{
    std::vector<std::string> lines;
    std::istringstream in(test::readFile(file));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// A proxy that does not come up in time (its free port taken first by another test's server, or a
// loaded machine) is started again on another port.
std::unique_ptr<Proxy> Proxy::startSquid(bool requireCredentials)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (auto proxy = startSquidOnce(requireCredentials))
            return proxy;
    }
    return nullptr;
}

std::unique_ptr<Proxy> Proxy::startSquidBefore(uint16_t parentPort, const std::string& protectedPaths)
{
    auto lines = "acl protected urlpath_regex " + protectedPaths + "\nhttp_access allow clients !protected\n"
        + "cache_peer 127.0.0.1 parent " + std::to_string(parentPort) + " 0 no-query no-digest default\n"
        + "acl loopback dstdomain 127.0.0.1\nalways_direct allow loopback\nnever_direct allow all";
    // Each attempt builds a new Proxy with its own directory and port; the failed one has already
    // stopped its child.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (auto proxy = startSquidOnce(true, lines))
            return proxy;
    }
    return nullptr;
}

std::unique_ptr<Proxy> Proxy::startTinyproxy()
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (auto proxy = startTinyproxyOnce())
            return proxy;
    }
    return nullptr;
}

std::unique_ptr<Proxy> Proxy::startSquidOnce(bool requireCredentials, const std::string& extraLines)
{
    auto proxy = std::unique_ptr<Proxy>(new Proxy);
    proxy->m_kind = Kind::Squid;
    auto& dir = proxy->m_dir;
    // squid runs as its own user when started as root: it must write its logs here.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    proxy->m_port = freePort();
    std::string auth;
    if (requireCredentials) {
        test::run({ "htpasswd", "-cb", (dir / "passwd").string(), user(), password() });
        // The password helper may run as squid's own user, so the file has to be readable by
        // others.
        std::filesystem::permissions(dir / "passwd", std::filesystem::perms(0644));
        auth = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + (dir / "passwd").string()
            + "\nauth_param basic realm veltrane proxy\nacl authenticated proxy_auth REQUIRED";
    }
    // Appended after the authentication lines, so extra rules can refer to the acl defined there.
    if (!extraLines.empty())
        auth += "\n" + extraLines;
    auto config = fill(test::readFile(serversDir() / "squid.conf"),
        { { "@PREFIX@", dir.path().string() }, { "@PORT@", std::to_string(proxy->m_port) }, { "@AUTH@", auth },
            { "@ALLOW@", requireCredentials ? "authenticated" : "" } });
    test::writeFile(dir / "squid.conf", config);
    proxy->m_process = Process(spawn({ "squid", "-N", "-f", (dir / "squid.conf").string() }));
    // On failure the proxy is destroyed here. Its process member is declared after the directory
    // and so goes first, which stops the child while its directory still exists.
    if (!waitForPort(proxy->m_port))
        return nullptr;
    return proxy;
}

std::unique_ptr<Proxy> Proxy::startTinyproxyOnce()
{
    auto proxy = std::unique_ptr<Proxy>(new Proxy);
    proxy->m_kind = Kind::Tinyproxy;
    auto& dir = proxy->m_dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    proxy->m_port = freePort();
    auto config = fill(test::readFile(serversDir() / "tinyproxy.conf"),
        { { "@PREFIX@", dir.path().string() }, { "@PORT@", std::to_string(proxy->m_port) } });
    test::writeFile(dir / "tinyproxy.conf", config);
    proxy->m_process = Process(spawn({ "tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string() }));
    if (!waitForPort(proxy->m_port))
        return nullptr;
    return proxy;
}

std::vector<std::string> Proxy::logLinesWith(const std::string& needle, size_t expected) const
{
    auto file = m_dir / (m_kind == Kind::Squid ? "access.log" : "tinyproxy.log");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        std::vector<std::string> found;
        for (auto& line : linesOf(file)) {
            if (line.find(needle) != std::string::npos)
                found.push_back(line);
        }
        if (found.size() >= expected || std::chrono::steady_clock::now() > deadline)
            return found;
        poll(nullptr, 0, 5);
    }
}

std::unique_ptr<Socks5Proxy> Socks5Proxy::start(const std::string& behaviour)
{
    auto proxy = std::unique_ptr<Socks5Proxy>(new Socks5Proxy);
    proxy->m_server = ScriptServer::start("socks5_server.py", { (proxy->m_dir / "connects.log").string(), behaviour });
    if (!proxy->m_server)
        return nullptr;
    return proxy;
}

// Takes the log as it is now, without waiting as the other log readers do.
std::vector<std::string> Socks5Proxy::connects() const { return linesOf(m_dir / "connects.log"); }

std::unique_ptr<BrokenServer> BrokenServer::start(const std::string& behaviour)
{
    auto script = ScriptServer::start("broken_server.py", { behaviour });
    if (!script)
        return nullptr;
    auto server = std::unique_ptr<BrokenServer>(new BrokenServer);
    server->m_server = std::move(script);
    return server;
}

// State shared between the guard and the lookups it holds, which may run on other threads.
struct HeldResolver::Gate {
    // Guards: started, answered, released.
    mutable std::mutex lock;
    std::condition_variable changed;
    int started { 0 };
    int answered { 0 };
    bool released { false };
};

HeldResolver::HeldResolver()
    : m_gate(std::make_shared<Gate>())
{
    // The lookup keeps the gate alive: it may still be waiting when the guard goes.
    auto gate = m_gate;
    net::Connection::setResolverForTesting([gate](const std::string& host, uint16_t port) {
        {
            std::unique_lock lock(gate->lock);
            ++gate->started;
            // Waiting gives up the lock, so several lookups can be held together and all be
            // counted. Once released is set, later lookups pass straight through.
            gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->released; });
            // Counts a lookup that has left the gate, by release or by timeout, before its address
            // has been worked out.
            ++gate->answered;
        }
        // A prefix test: "nowhere.test" gets no address, while "a.nowhere.test" gets one.
        if (host.rfind("nowhere.", 0) == 0)
            return std::vector<std::vector<uint8_t>> {};
        return net::Connection::systemResolver()("127.0.0.1", port);
    });
}

// The resolver is put back first so that new lookups no longer come to this gate, then the held
// ones are let go. It does not wait for them to finish.
HeldResolver::~HeldResolver()
{
    net::Connection::setResolverForTesting(nullptr);
    release();
}

// Opens the gate for good, as nothing sets released back to false. All waiters are woken because
// more than one lookup may be held.
void HeldResolver::release()
{
    std::lock_guard lock(m_gate->lock);
    m_gate->released = true;
    m_gate->changed.notify_all();
}

// Includes lookups already answered: 3 started and 1 answered means 2 are still held. The two
// counts are read under separate locks, so they can change between the calls.
int HeldResolver::lookupsStarted() const
{
    std::lock_guard lock(m_gate->lock);
    return m_gate->started;
}

int HeldResolver::lookupsAnswered() const
{
    std::lock_guard lock(m_gate->lock);
    return m_gate->answered;
}

} // namespace servers
