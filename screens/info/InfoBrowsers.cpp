#include "screens/info/InfoBrowsers.h"

#include "kit/QVAppUtils.h"
#include "screens/info/QVWebViewController.h"

void registerInfoBrowsers()
{
    QVAppUtils::setBrowserFactory(
        [](const std::string& url, unsigned displayType) -> std::shared_ptr<ui::ViewController> {
            auto browser = ui::ViewController::create<QVWebViewController>();
            browser->setDisplayType(displayType);
            browser->setWebViewURL(url);
            return browser;
        });
}
