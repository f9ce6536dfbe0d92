/*
 * Copies a share item field by field and picks out its first attachment.
 */
#include "exchange/social/QVSocialItem.h"

std::shared_ptr<QVSocialItem> QVSocialItem::copy() const
{
    // Virtual, so a subclass copies into its own kind.
    auto item = makeEmpty();
    item->setTitle(m_title);
    item->setCaptionPrefix(m_captionPrefix);
    item->setCaption(m_caption);
    item->setCaptionRaw(m_captionRaw);
    item->setSignature(m_signature);
    item->setSourceURL(m_sourceURL);
    item->setAttachments(m_attachments);
    item->setRecipients(m_recipients);
    item->setUserInfo(m_userInfo);
    return item;
}

std::shared_ptr<QVSocialAttachment> QVSocialItem::firstAttachment() const
{
    // An unset list and an empty one both give null.
    if (!m_attachments || m_attachments->empty())
        return nullptr;
    return m_attachments->front();
}
