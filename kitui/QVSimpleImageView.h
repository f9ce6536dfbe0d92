#pragma once

#include "kit/QVPictureDecoder.h"
#include "ns/Data.h"
#include "ui/View.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ui {
class ActivityIndicatorView;
class ImageView;
} // namespace ui

// A remote file the image view loads: it asks for the bytes once and hears of them, or of a
// failure (nothing), on the main queue. The kit's cached remote file stands behind it.
class QVRemoteFile {
public:
    virtual ~QVRemoteFile() = default;
    using Completion = std::function<void(std::optional<ns::Data>)>;
    virtual const std::string& originURL() const = 0;
    // Calls `completion` exactly once, on the main thread.
    virtual void asyncRequestWithCompletion(Completion) = 0;
    // The longest body a request may bring.
    virtual uint64_t maximumLength() const;
    // Asks for the bytes within `limit`: a file found longer (announced, kept or read past it)
    // answers with no bytes and the length it needs, or with nothing at all past maximumLength().
    // Calls `completion` exactly once, on the main thread. A file that cannot bound its load
    // asks for it whole.
    struct Needed {
        uint64_t length;
        // The length is that of a copy kept on the disk, read with no server to wait for.
        bool kept { false };
    };
    using LimitedCompletion = std::function<void(std::optional<ns::Data>, std::optional<Needed>)>;
    virtual void asyncRequestWithinLength(uint64_t limit, LimitedCompletion);
    // Loads the bytes whole, within `limit`, into the kept copy without holding them in memory,
    // and answers with no bytes and the kept copy's length; nothing when the load failed. A file
    // that keeps no copies answers as asyncRequestWithinLength does. Calls `completion` exactly
    // once, on the main thread.
    virtual void asyncKeepWhole(uint64_t limit, LimitedCompletion);
    // Whether the last answer was a copy kept from before, with no request sent.
    virtual bool answeredFromCache() const { return false; }
    // Forgets the kept copy: bytes that are no picture are not kept, so the next request asks again.
    virtual void discardCachedCopy() { }

    // The file of `url`, with the cache position and folder the configuration names.
    static std::shared_ptr<QVRemoteFile> fileWithURL(const std::string& url);
};

// A view that loads a remote picture and fades it in. Modes 13 and 14 fit the picture to the
// view's height or width and centre it; any other mode is the image view's own.
class QVSimpleImageView : public ui::View {
public:
    static constexpr int kContentModeFitHeight = 13;
    static constexpr int kContentModeFitWidth = 14;
    static constexpr double kFadeDuration = 0.3;

    static std::shared_ptr<QVSimpleImageView> create(const cg::Rect& frame = {});

    bool isLoading() const { return m_loading; }
    void setLoading(bool);
    bool isFeedIn() const { return m_feedIn; }
    bool hideActivityIndicator() const { return m_hideActivityIndicator; }
    void setHideActivityIndicator(bool);
    const std::shared_ptr<ui::ImageView>& imageView();
    const std::shared_ptr<ui::ActivityIndicatorView>& activityIndicatorView();
    void setActivityIndicatorView(std::shared_ptr<ui::ActivityIndicatorView>);
    int imageContentMode() const { return m_imageContentMode; }
    void setImageContentMode(int);
    const std::shared_ptr<QVRemoteFile>& file() const { return m_file; }
    std::string URL() const;

    // Loads the picture at `url`. The completion hears whether a picture was shown: a load that
    // brought no picture, or that a later load overtook, answers false.
    using Completion = std::function<void(bool)>;
    void asyncLoadWithURL(const std::string& url, Completion = {});
    void asyncLoadWithFile(std::shared_ptr<QVRemoteFile>, Completion = {});
    // Asks once more for a picture that did not arrive: none shown and none on its way.
    void reloadIfWithoutPicture();

    void layoutSubviews() override;
    std::string className() const override { return "QVSimpleImageView"; }

protected:
    friend class ui::View;
    explicit QVSimpleImageView(const cg::Rect& frame);

private:
    // Asks the file for its bytes within a pledge of the decoder's room, and once more whole,
    // without room, when it is longer. `retried`: the load already asked once more after a kept
    // copy that was no picture.
    void requestFile(unsigned load, const Completion&, bool retried);
    void requestFileWithin(unsigned load, const Completion&, bool retried, uint64_t limit, QVPictureDecoder::Room,
        QVPictureDecoder::BodyRoom);
    void dataArrived(
        unsigned load, std::optional<ns::Data>, const Completion&, bool retried, QVPictureDecoder::BodyRoom);
    void pictureDecoded(unsigned load, std::shared_ptr<cg::Image>, const Completion&);
    QVPictureDecoder::Box pictureBox() const;

    bool m_loading { false };
    bool m_feedIn { true };
    bool m_hideActivityIndicator { false };
    std::shared_ptr<ui::ImageView> m_imageView;
    std::shared_ptr<ui::ActivityIndicatorView> m_activityIndicatorView;
    int m_imageContentMode { 0 };
    std::shared_ptr<QVRemoteFile> m_file;
    // Counts the loads asked for; only the answer of the newest one reaches the view.
    unsigned m_loadCount { 0 };
    // The decoder's room for the body of the newest load (a pledge, or room for a kept copy read
    // whole), from its request until its picture is decoded or the body is asked for again whole.
    QVPictureDecoder::Room m_room;
};
