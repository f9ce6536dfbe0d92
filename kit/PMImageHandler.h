#pragma once

#include "cd/ManagedObject.h"
#include "kit/QVPictureDecoder.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace cd {
class Context;
class Coordinator;
class Model;
}
namespace cg {
class Image;
}

// One picture of the image store, found by its address. Its picture is filled on first request:
// from another stored object of the same address, else by a download.
class Image : public cd::ManagedObject {
public:
    std::string className() const override { return "Image"; }

    // The stored picture decoded anew, or nothing; a missing picture starts its loading, and
    // observers hear when it arrives.
    std::shared_ptr<cg::Image> image();
    bool isLoading() const { return m_isLoading; }

    // Observers of "image": called after the picture changed. The token removes the observer.
    uint64_t addImageObserver(std::function<void(Image&)>);
    void removeImageObserver(uint64_t);

    // Stores the picture as PNG data, telling the observers.
    void setPicture(const cg::Image&);

private:
    bool m_isLoading { false };
    uint64_t m_nextObserver { 1 };
    std::map<uint64_t, std::function<void(Image&)>> m_observers;
};

// Downloads pictures and keeps them in the image store. The store is bounded: past
// kMaximumStoredImages pictures, the least recently accessed ones leave it. Main thread only,
// except updateImageForID, which works in a context of its own.
class PMImageHandler {
public:
    static constexpr size_t kMaximumStoredImages = 200;

    // The "Image" model, registered with the object store by name.
    static void registerImageModel();
    // Where the store comes from (the application delegate owns it).
    using CoordinatorSource = std::function<std::shared_ptr<cd::Coordinator>()>;
    using ContextSource = std::function<std::shared_ptr<cd::Context>()>;
    static void setImageStore(CoordinatorSource, ContextSource);
    static std::shared_ptr<cd::Coordinator> persistentStoreCoordinator();
    static std::shared_ptr<cd::Context> managedObjectContext();

    using ImageCompletion = std::function<void(const std::shared_ptr<cg::Image>&)>;
    using ErrorCompletion = std::function<void(const std::optional<ns::Error>&)>;

    // Finds the object of the address, or inserts a new one (unsaved).
    static std::shared_ptr<Image> imageObjectWithID(const std::string& url);
    // Answers at once, before returning, with the stored picture or nothing.
    static void fetchImageWithID(const std::string& url, const ImageCompletion&);
    // Stores a picture in a context of its own and saves.
    static void updateImageForID(const std::string& url, const ns::Data&, const ErrorCompletion&);
    // Downloads and decodes a picture; the block runs once on the main queue, with nothing when the
    // download failed, the server answered with an error or the body is no picture. The picture is
    // decoded away from the main thread, reduced to fit `box` (the pixels it is shown at), at `scale`.
    static void downloadImageForURL(const std::string& url, ImageCompletion);
    static void downloadImageForURL(const std::string& url, QVPictureDecoder::Box box, double scale, ImageCompletion);

    // Saves the shared context and lets the least recently accessed pictures go past the bound.
    static ns::ErrorOr<void> saveAndTrim();
};
