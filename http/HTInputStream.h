#pragma once

#include "net/BodySource.h"

#include <memory>
#include <string>

class HTRequest;

// The stream a request body is sent from: every read is limited by the bandwidth throttle and
// counted in the bandwidth used.
class HTInputStream final : public net::BodySource {
public:
    static std::shared_ptr<HTInputStream> inputStreamWithFileAtPath(
        const std::string& path, const std::shared_ptr<HTRequest>&);
    static std::shared_ptr<HTInputStream> inputStreamWithData(const ns::Data&, const std::shared_ptr<HTRequest>&);

    bool open() override { return m_stream->open(); }
    long read(uint8_t* buffer, size_t length) override;
    void close() override { m_stream->close(); }
    std::optional<ns::Error> error() const override { return m_stream->error(); }

    net::BodySource& stream() { return *m_stream; }
    std::shared_ptr<HTRequest> request() const { return m_request.lock(); }

private:
    HTInputStream(std::unique_ptr<net::BodySource>, const std::shared_ptr<HTRequest>&);

    std::unique_ptr<net::BodySource> m_stream;
    std::weak_ptr<HTRequest> m_request;
};
