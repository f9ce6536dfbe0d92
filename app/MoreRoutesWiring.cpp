#include "app/MoreRoutesWiring.h"

#include "exchange/social/QVSocial.h"
#include "exchange/social/QVSocialItem.h"
#include "exchange/social/QVSocialUI.h"
#include "screens/more/MoreRoutes.h"

void installMoreRoutes()
{
    auto& routes = MoreRoutes::shared();
    routes.canShareToWeChat = [] { return QVSocial::isServiceAvailable(QVSocialServiceTypeWeChatSession); };
    routes.compose = [](const std::string& service, const std::string& title, const std::string& caption,
                         const std::string& captionPrefix, const std::string& link,
                         std::shared_ptr<ui::ViewController> presenter) {
        auto item = QVSocialItem::create();
        if (!title.empty())
            item->setTitle(title);
        item->setCaption(caption);
        if (!captionPrefix.empty())
            item->setCaptionPrefix(captionPrefix);
        if (!link.empty()) {
            auto attachment = QVSocialAttachment::create(QVSocialAttachmentTypeWebpage);
            attachment->setURL(link);
            item->setAttachments(QVSocialAttachments { attachment });
        }
        auto ui = QVSocialUI::sharedInstance();
        if (service == "mail")
            ui->displayMailComposerWithItem(item, 2, presenter);
        else if (service == "sms")
            ui->displaySMSComposerWithItem(item, 2, presenter);
        else if (service == "wechat")
            ui->displayWeChatComposerWithItem(item);
        else if (service == "timeline")
            ui->displayWeChatTimelineComposerWithItem(item);
        // FIXME: the Sina Weibo composer, once the sharing UI has one.
    };
}
