#pragma once

#include "ns/Data.h"
#include "ns/Object.h"
#include "ns/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cg {
class Image;
}

// What kind of thing an attachment carries, and so which of its fields the services read.
using QVSocialAttachmentType = unsigned;
inline constexpr QVSocialAttachmentType QVSocialAttachmentTypeFile = 0;
inline constexpr QVSocialAttachmentType QVSocialAttachmentTypeImage = 1;
inline constexpr QVSocialAttachmentType QVSocialAttachmentTypeWebpage = 2;
inline constexpr QVSocialAttachmentType QVSocialAttachmentTypeVideo = 3;
inline constexpr QVSocialAttachmentType QVSocialAttachmentTypeAppExtend = 4;

// One attachment of a share. Its kind is fixed when it is made; everything else may change.
class QVSocialAttachment final : public ns::Object {
public:
    static std::shared_ptr<QVSocialAttachment> create(QVSocialAttachmentType type)
    {
        return std::shared_ptr<QVSocialAttachment>(new QVSocialAttachment(type));
    }

    QVSocialAttachmentType type() const { return m_type; }
    const std::optional<ns::Data>& data() const { return m_data; }
    void setData(std::optional<ns::Data> data) { m_data = std::move(data); }
    const std::optional<std::string>& URL() const { return m_URL; }
    void setURL(std::optional<std::string> url) { m_URL = std::move(url); }
    const std::optional<std::string>& fileName() const { return m_fileName; }
    void setFileName(std::optional<std::string> name) { m_fileName = std::move(name); }
    const std::optional<std::string>& fileExtension() const { return m_fileExtension; }
    void setFileExtension(std::optional<std::string> extension) { m_fileExtension = std::move(extension); }
    const std::optional<std::string>& fileUTI() const { return m_fileUTI; }
    void setFileUTI(std::optional<std::string> uti) { m_fileUTI = std::move(uti); }
    const std::optional<std::string>& fileMimeType() const { return m_fileMimeType; }
    void setFileMimeType(std::optional<std::string> type) { m_fileMimeType = std::move(type); }
    float imageMaxWidth() const { return m_imageMaxWidth; }
    void setImageMaxWidth(float width) { m_imageMaxWidth = width; }
    const std::shared_ptr<cg::Image>& thumbImage() const { return m_thumbImage; }
    void setThumbImage(std::shared_ptr<cg::Image> image) { m_thumbImage = std::move(image); }

    // Whether the data could be had from the URL. Nothing is ever fetched, so an attachment without
    // data stays without.
    bool fetchDataFromWeb() const { return false; }
    // Carries a picture the services can upload: an image with data.
    bool isImageWithData() const { return m_type == QVSocialAttachmentTypeImage && m_data.has_value(); }

private:
    explicit QVSocialAttachment(QVSocialAttachmentType type)
        : m_type(type)
    {
    }

    const QVSocialAttachmentType m_type;
    std::optional<ns::Data> m_data;
    std::optional<std::string> m_URL;
    std::optional<std::string> m_fileName;
    std::optional<std::string> m_fileExtension;
    std::optional<std::string> m_fileUTI;
    std::optional<std::string> m_fileMimeType;
    float m_imageMaxWidth { 0 };
    std::shared_ptr<cg::Image> m_thumbImage;
};

using QVSocialAttachments = std::vector<std::shared_ptr<QVSocialAttachment>>;

// The payload of one share. Fields hold their own copies of what they were given; a copy of the item
// copies every field, so it shares the attachment objects with the original but not the list.
class QVSocialItem : public ns::Object {
public:
    static std::shared_ptr<QVSocialItem> create() { return std::shared_ptr<QVSocialItem>(new QVSocialItem); }
    // A new item of the receiver's class with all nine fields set from the receiver.
    std::shared_ptr<QVSocialItem> copy() const;

    const std::optional<std::string>& title() const { return m_title; }
    void setTitle(std::optional<std::string> value) { m_title = std::move(value); }
    const std::optional<std::string>& captionPrefix() const { return m_captionPrefix; }
    void setCaptionPrefix(std::optional<std::string> value) { m_captionPrefix = std::move(value); }
    const std::optional<std::string>& caption() const { return m_caption; }
    void setCaption(std::optional<std::string> value) { m_caption = std::move(value); }
    const std::optional<std::string>& captionRaw() const { return m_captionRaw; }
    void setCaptionRaw(std::optional<std::string> value) { m_captionRaw = std::move(value); }
    const std::optional<std::string>& signature() const { return m_signature; }
    void setSignature(std::optional<std::string> value) { m_signature = std::move(value); }
    const std::optional<std::string>& sourceURL() const { return m_sourceURL; }
    void setSourceURL(std::optional<std::string> value) { m_sourceURL = std::move(value); }
    const std::optional<QVSocialAttachments>& attachments() const { return m_attachments; }
    void setAttachments(std::optional<QVSocialAttachments> value) { m_attachments = std::move(value); }
    const std::optional<std::vector<std::string>>& recipients() const { return m_recipients; }
    void setRecipients(std::optional<std::vector<std::string>> value) { m_recipients = std::move(value); }
    const std::optional<ns::Dictionary>& userInfo() const { return m_userInfo; }
    void setUserInfo(std::optional<ns::Dictionary> value) { m_userInfo = std::move(value); }

    // The first attachment, which is the only one every service but mail reads.
    std::shared_ptr<QVSocialAttachment> firstAttachment() const;

protected:
    QVSocialItem() = default;
    // An empty item of the receiver's class, for copy().
    virtual std::shared_ptr<QVSocialItem> makeEmpty() const { return create(); }

private:
    std::optional<std::string> m_title;
    std::optional<std::string> m_captionPrefix;
    std::optional<std::string> m_caption;
    std::optional<std::string> m_captionRaw;
    std::optional<std::string> m_signature;
    std::optional<std::string> m_sourceURL;
    std::optional<QVSocialAttachments> m_attachments;
    std::optional<std::vector<std::string>> m_recipients;
    std::optional<ns::Dictionary> m_userInfo;
};
