#pragma once

#include "LocalServers.h"
#include "net/Connection.h"
#include "ns/JSONSerialization.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace socialtest {

// The Weibo APIs played by weibo_server.py over HTTPS with a certificate made for the test.
class WeiboServer {
public:
    static std::unique_ptr<WeiboServer> start(const std::string& signInRedirect = {})
    {
        auto server = std::unique_ptr<WeiboServer>(new WeiboServer);
        auto d = server->m_dir.path().string();
        auto made
            = test::run({ "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/key.pem", "-out",
                d + "/cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1" });
        if (made.exitCode != 0)
            return nullptr;
        if (!net::TLSSettings::addTrustedCertificateFile(d + "/cert.pem"))
            return nullptr;
        server->m_process
            = servers::ScriptServer::start((test::sourceDir() / "tests/exchange/weibo_server.py").string(),
                { d + "/cert.pem", d + "/key.pem", d, signInRedirect });
        if (!server->m_process)
            return nullptr;
        return server;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_process->port()); }
    void stop() { m_process.reset(); }

    // path → "ok", "400", "403", "500", "expired" or "close"; "*" for every other path.
    void setBehaviour(const std::vector<std::pair<std::string, std::string>>& table)
    {
        std::string json = "{";
        for (auto& [path, behaviour] : table)
            json += (json.size() > 1 ? "," : "") + ("\"" + path + "\":\"" + behaviour + "\"");
        test::writeFile(m_dir / "behaviour.json", json + "}");
    }
    std::filesystem::path behaviourPath() const { return m_dir / "behaviour.json"; }
    // How the sign-in page answers the login ("good", "denied", ... as weibo_server.py lists) and
    // whether it wants "forcelogin" ("required" or "absent").
    void setSignInAnswer(const std::string& answer) { test::writeFile(m_dir / "answer.txt", answer); }
    void setForceLogin(const std::string& rule) { test::writeFile(m_dir / "forcelogin.txt", rule); }
    // What the server received, as it parsed it.
    std::vector<ns::Value> requests() const
    {
        std::vector<ns::Value> records;
        auto path = m_dir / "requests.jsonl";
        if (!std::filesystem::exists(path))
            return records;
        std::istringstream in(test::readFile(path));
        for (std::string line; std::getline(in, line);)
            records.push_back(ns::JSONSerialization::JSONObjectWithBytes(line).valueOr(ns::Value()));
        return records;
    }

private:
    WeiboServer() = default;
    test::TempDir m_dir;
    std::unique_ptr<servers::ScriptServer> m_process;
};

} // namespace socialtest
