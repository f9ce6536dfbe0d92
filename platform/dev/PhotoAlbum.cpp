/*
 * Stores pictures as numbered PNG files in a folder under the device root and decides from the
 * device's settings whether that is allowed. A save checks the permission, encodes the picture,
 * then takes a process-wide lock, lists the photos to find the next number and creates the file.
 * Nothing is cached between calls: permission and listing are read afresh, so the files on disk
 * are the album's whole state.
 */
#include "dev/PhotoAlbum.h"

#include "cg/Image.h"
#include "dev/Device.h"
#include "ns/Data.h"
#include "ns/Log.h"
#include "ns/Sandbox.h"
#include "ns/String.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace dev {

namespace {

    constexpr const char* kAuthorizationKey = "photoAlbumAuthorization";

    ns::Error albumError(int code, const std::string& description)
    {
        return ns::Error::withDescription("dev.photoAlbum", code, description);
    }

    // Exactly "IMG_", four digits and ".png". The fixed width makes text order equal number order
    // for the sort in savedPhotos, and lets the save read the number with substr(4, 4).
    bool isPhotoName(const std::string& name)
    {
        return name.size() == 12 && name.compare(0, 4, "IMG_") == 0 && name.compare(8, 4, ".png") == 0
            && std::all_of(name.begin() + 4, name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; });
    }

} // namespace

PhotoAuthorizationStatus PhotoAlbum::authorizationStatus()
{
    auto device = Device::load(ns::Sandbox::deviceRoot());
    // A device that cannot be loaded gives no access, instead of falling back to the capability.
    if (device.isError()) {
        ns::log("Photo album: %@", device.error().localizedDescription());
        return PhotoAuthorizationStatus::Restricted;
    }
    const ns::Value& value = device.value().value(kAuthorizationKey);
    if (value.isString()) {
        const std::string& text = value.string();
        if (text == "authorized")
            return PhotoAuthorizationStatus::Authorized;
        if (text == "denied")
            return PhotoAuthorizationStatus::Denied;
        if (text == "notDetermined")
            return PhotoAuthorizationStatus::NotDetermined;
        // Covers "restricted" and also every unknown text, so a misspelled value withholds access.
        return PhotoAuthorizationStatus::Restricted;
    }
    return device.value().hasCapability(CapabilityCameraRoll) ? PhotoAuthorizationStatus::Authorized
                                                              : PhotoAuthorizationStatus::Restricted;
}

std::string PhotoAlbum::folder()
{
    std::string path = ns::stringByAppendingPathComponent(ns::Sandbox::deviceRoot(), "Photos");
    std::error_code error;
    std::filesystem::create_directories(path, error);
    return path;
}

std::vector<std::string> PhotoAlbum::savedPhotos()
{
    std::vector<std::string> out;
    std::error_code error;
    for (auto& entry : std::filesystem::directory_iterator(folder(), error)) {
        if (isPhotoName(entry.path().filename().string()))
            out.push_back(entry.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

ns::ErrorOr<std::string> PhotoAlbum::writeImageToSavedPhotosAlbum(const cg::Image& image)
{
    auto status = authorizationStatus();
    if (status == PhotoAuthorizationStatus::Denied || status == PhotoAuthorizationStatus::Restricted)
        return albumError(-3311, "The user denied access to the photo library.");
    auto png = image.pngData();
    if (png.isError())
        return png.error();
    // Two savers (threads or processes) never take one number: the file is created exclusively.
    static std::mutex s_lock; // Guards the numbering within this process.
    std::lock_guard guard(s_lock);
    std::string dir = folder();
    auto existing = savedPhotos();
    int next = 1;
    // The highest number counts, not the gaps: with IMG_0003.png and IMG_0041.png the next is 42.
    // After IMG_9999.png it is 10000, so the loop below is skipped and the album counts as full.
    if (!existing.empty())
        next = std::stoi(std::filesystem::path(existing.back()).filename().string().substr(4, 4)) + 1;
    for (; next <= 9999; ++next) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.png", next);
        std::string path = ns::stringByAppendingPathComponent(dir, name);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            // Another process took this number after the listing, so the next one is tried.
            if (errno == EEXIST)
                continue;
            return albumError(-3310, "The photo could not be saved.");
        }
        const ns::Data& data = png.value();
        size_t written = 0;
        // One write may take only part of the data, so the loop goes on from where it stopped. On
        // failure the partial file is removed, or it would be listed as a photo.
        while (written < data.length()) {
            ssize_t n = ::write(fd, data.bytes() + written, data.length() - written);
            if (n <= 0) {
                ::close(fd);
                std::filesystem::remove(path);
                return albumError(-3310, "The photo could not be saved.");
            }
            written += size_t(n);
        }
        ::close(fd);
        return path;
    }
    return albumError(-3305, "The photo album is full.");
}

} // namespace dev
