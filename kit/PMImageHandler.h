#pragma once

#include "kit/QVPictureDecoder.h"
#include "ns/Data.h"
#include "ns/Error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace cd {
class Context;
}
namespace cg {
class Image;
}

// The picture of one address as the main thread shows it. The first request for it looks the
// address up in the image store, and downloads what the store does not hold (the download is then
// kept there); observers hear when it arrives. Main thread only: the store itself is never read
// here.
class Image : public std::enable_shared_from_this<Image> {
public:
    static std::shared_ptr<Image> create(std::string url);

    const std::string& imageURL() const { return m_url; }
    // The picture once it arrived, or nothing; a missing picture starts its loading.
    std::shared_ptr<cg::Image> image();
    bool isLoading() const { return m_isLoading; }

    // Observers of "image": called after the picture changed. The token removes the observer.
    uint64_t addImageObserver(std::function<void(Image&)>);
    void removeImageObserver(uint64_t);

    // Shows the picture, telling the observers.
    void setPicture(std::shared_ptr<cg::Image>);

private:
    explicit Image(std::string url)
        : m_url(std::move(url))
    {
    }
    void download();

    std::string m_url;
    std::shared_ptr<cg::Image> m_picture;
    bool m_isLoading { false };
    uint64_t m_nextObserver { 1 };
    std::map<uint64_t, std::function<void(Image&)>> m_observers;
};

// Downloads pictures and keeps them in the image store. The store is a cache no screen waits on:
// its context works on a queue of its own, every read, write and trim of it runs there, and their
// completions run on the main queue. The store is bounded: past kMaximumStoredImages pictures, the
// least recently accessed ones leave it.
class PMImageHandler {
public:
    static constexpr size_t kMaximumStoredImages = 200;

    // The "Image" model, registered with the object store by name.
    static void registerImageModel();
    // Where the store's context comes from (the application delegate owns it). The context is used
    // only through its perform.
    using ContextSource = std::function<std::shared_ptr<cd::Context>()>;
    static void setImageStore(ContextSource);
    static std::shared_ptr<cd::Context> managedObjectContext();

    using ImageCompletion = std::function<void(const std::shared_ptr<cg::Image>&)>;
    using ErrorCompletion = std::function<void(const std::optional<ns::Error>&)>;

    // The main thread's object of the address: the same one as long as it is held elsewhere. Reads
    // nothing from the store.
    static std::shared_ptr<Image> imageObjectWithID(const std::string& url);
    // Looks the address up in the store; the block runs once on the main queue with the stored
    // picture (decoded away from the main thread, within the decoder's budget) or nothing. A picture
    // found counts as accessed now.
    static void fetchImageWithID(const std::string& url, ImageCompletion);
    // Stores the data of the address, accessed now, and saves; the block runs once on the main
    // queue, with the error of a failed save.
    static void updateImageForID(const std::string& url, const ns::Data&, ErrorCompletion);
    // Downloads and decodes a picture; the block runs once on the main queue, with nothing when the
    // download failed, the server answered with an error or the body is no picture. The picture is
    // decoded away from the main thread, reduced to fit `box` (the pixels it is shown at), at `scale`.
    static void downloadImageForURL(const std::string& url, ImageCompletion);
    static void downloadImageForURL(const std::string& url, QVPictureDecoder::Box box, double scale, ImageCompletion);

    // Lets the least recently accessed pictures go past the bound and saves; the block runs once on
    // the main queue.
    static void saveAndTrim(ErrorCompletion = {});
};
