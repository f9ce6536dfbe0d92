// The HTTP client next to libcurl against one local nginx, started once for the whole run:
// sequential GETs over one kept-alive connection, and four requests in flight at a time.
#include "http/HTDownloadCache.h"
#include "http/HTRequest.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "support/Ports.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kRequests = 1000;

class Server {
public:
    Server()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-http-bench-XXXXXX").string();
        m_dir = mkdtemp(pattern.data());
        std::filesystem::permissions(m_dir, std::filesystem::perms(0755));
        std::filesystem::create_directories(m_dir / "www");
        std::ofstream(m_dir / "www" / "small.txt")
            << "a small answer of about a hundred bytes, as the feeds' little status documents are\n";
        m_port = test::freePort();
        std::ofstream(m_dir / "nginx.conf")
            << "worker_processes 1;\npid " << (m_dir / "nginx.pid").string() << ";\nerror_log "
            << (m_dir / "error.log").string()
            << ";\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n  keepalive_requests 1000000;\n"
            << "  client_body_temp_path " << (m_dir / "tmp").string() << ";\n  proxy_temp_path "
            << (m_dir / "tmp").string() << ";\n  fastcgi_temp_path " << (m_dir / "tmp").string()
            << ";\n  uwsgi_temp_path " << (m_dir / "tmp").string() << ";\n  scgi_temp_path " << (m_dir / "tmp").string()
            << ";\n  server {\n    listen 127.0.0.1:" << m_port << ";\n    root " << (m_dir / "www").string()
            << ";\n  }\n}\n";
        m_pid = fork();
        if (m_pid == 0) {
            execlp("nginx", "nginx", "-p", m_dir.c_str(), "-c", (m_dir / "nginx.conf").c_str(), "-g", "daemon off;",
                nullptr);
            _exit(127);
        }
        test::waitForPort(m_port, 5);
    }
    ~Server()
    {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/small.txt"; }

private:
    std::filesystem::path m_dir;
    uint16_t m_port { 0 };
    pid_t m_pid { -1 };
};

Server& server()
{
    static Server s_server;
    return s_server;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void oursSequential(benchmark::State& state)
{
    auto url = *ns::URL::URLWithString(server().url());
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            auto request = HTRequest::requestWithURL(url);
            request->startSynchronous();
            if (request->error() || request->responseStatusCode() != 200) {
                state.SkipWithError("request failed");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
    state.counters["requests_per_second"]
        = benchmark::Counter(double(state.iterations() * kRequests), benchmark::Counter::kIsRate);
}

// A stored response served under the cache-only policy, next to the same response fetched from
// nginx over a kept-alive connection.
void cachedGet(benchmark::State& state, bool fromCache)
{
    static std::shared_ptr<HTDownloadCache> s_cache = [] {
        auto cache = std::make_shared<HTDownloadCache>();
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-http-cache-XXXXXX").string();
        cache->setStoragePath(std::string(mkdtemp(pattern.data())));
        return cache;
    }();
    auto url = *ns::URL::URLWithString(server().url());
    auto store = HTRequest::requestWithURL(url, s_cache.get(), HTCacheNoRead);
    store->setCacheStoragePolicy(HTStorePermanently);
    store->startSynchronous();
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            auto request = fromCache ? HTRequest::requestWithURL(url, s_cache.get(), HTCacheNeverLoad)
                                     : HTRequest::requestWithURL(url);
            request->startSynchronous();
            if (request->error() || request->responseStatusCode() != 200
                || request->didUseCachedResponse() != fromCache) {
                state.SkipWithError("request failed");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
}

void curlSequential(benchmark::State& state)
{
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, server().url().c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
    for (auto _ : state) {
        for (int i = 0; i < kRequests; ++i) {
            if (curl_easy_perform(handle) != CURLE_OK) {
                state.SkipWithError("request failed");
                break;
            }
        }
    }
    curl_easy_cleanup(handle);
    state.SetItemsProcessed(state.iterations() * kRequests);
    state.counters["requests_per_second"]
        = benchmark::Counter(double(state.iterations() * kRequests), benchmark::Counter::kIsRate);
}

void oursConcurrent(benchmark::State& state)
{
    auto url = *ns::URL::URLWithString(server().url());
    for (auto _ : state) {
        int done = 0;
        int started = 0;
        bool failed = false;
        // The shared queue runs four at a time, all on the one network thread; a few more wait in
        // it so that it never runs dry, as with curl's four handles.
        std::function<void()> startOne = [&] {
            auto request = HTRequest::requestWithURL(url);
            request->setCompletionBlock([&] {
                ++done;
                if (started < kRequests)
                    startOne();
            });
            request->setFailedBlock([&] {
                failed = true;
                ++done;
            });
            ++started;
            request->startAsynchronous();
        };
        for (int i = 0; i < 8; ++i)
            startOne();
        ns::RunLoop::main()->runUntilForTesting(
            ns::RunLoopDefaultMode, [&] { return done == kRequests || failed; }, 120);
        if (failed || done != kRequests) {
            state.SkipWithError("requests failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
    state.counters["requests_per_second"]
        = benchmark::Counter(double(state.iterations() * kRequests), benchmark::Counter::kIsRate);
}

void curlConcurrent(benchmark::State& state)
{
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 4L);
    std::vector<CURL*> handles(4);
    for (auto& handle : handles) {
        handle = curl_easy_init();
        curl_easy_setopt(handle, CURLOPT_URL, server().url().c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
    }
    for (auto _ : state) {
        int started = 0;
        int finished = 0;
        for (auto* handle : handles) {
            curl_multi_add_handle(multi, handle);
            ++started;
        }
        while (finished < kRequests) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                ++finished;
                CURL* handle = message->easy_handle;
                curl_multi_remove_handle(multi, handle);
                if (started < kRequests) {
                    curl_multi_add_handle(multi, handle);
                    ++started;
                }
            }
            if (finished < kRequests)
                curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
    for (auto* handle : handles)
        curl_easy_cleanup(handle);
    curl_multi_cleanup(multi);
    state.SetItemsProcessed(state.iterations() * kRequests);
    state.counters["requests_per_second"]
        = benchmark::Counter(double(state.iterations() * kRequests), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(oursSequential)
    ->Name("http/keepalive_get_1000/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(curlSequential)
    ->Name("http/keepalive_get_1000/curl")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(cachedGet, cache, true)
    ->Name("http/cached_get/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK_CAPTURE(cachedGet, nginx, false)
    ->Name("http/cached_get/nginx")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);
BENCHMARK(oursConcurrent)->Name("http/concurrent_4/ours")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(curlConcurrent)->Name("http/concurrent_4/curl")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    server();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    curl_global_cleanup();
    return 0;
}
