#pragma once

#include "ns/Data.h"
#include "ns/Error.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace net {

// Where a read stream takes the body of its request from, read as it is sent.
class BodySource {
public:
    virtual ~BodySource();
    virtual bool open() = 0;
    // A count above 0, 0 at the end, -1 on an error (then error() tells which).
    virtual long read(uint8_t* buffer, size_t length) = 0;
    virtual void close() = 0;
    virtual std::optional<ns::Error> error() const { return std::nullopt; }
};

class DataBodySource final : public BodySource {
public:
    explicit DataBodySource(ns::Data data)
        : m_data(std::move(data))
    {
    }
    bool open() override { return true; }
    long read(uint8_t* buffer, size_t length) override;
    void close() override { }

private:
    ns::Data m_data;
    size_t m_offset { 0 };
};

class FileBodySource final : public BodySource {
public:
    explicit FileBodySource(std::string path)
        : m_path(std::move(path))
    {
    }
    ~FileBodySource() override;
    bool open() override;
    long read(uint8_t* buffer, size_t length) override;
    void close() override;
    std::optional<ns::Error> error() const override { return m_error; }

private:
    std::string m_path;
    std::FILE* m_file { nullptr };
    std::optional<ns::Error> m_error;
};

} // namespace net
