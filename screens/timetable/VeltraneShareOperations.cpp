/*
 * Turns the week on screen into a picture, a summary text and an archive, and passes them to the
 * installed channels or the photo album. Pictures are built in stages: snapVeltrane composes grid,
 * ruler and header, scaledSnapVeltrane may halve the result, and the watermark step adds a strip
 * below. Archives come from archivedExchangeRoot, and the shares that send one stop with an alert
 * when it fails. Channel calls go through channels(), which falls back to an object that does
 * nothing, so a share may be called before anything is installed. The week screen is held weakly,
 * so pictures and summaries allow for its being gone.
 */
#include "screens/timetable/VeltraneShareOperations.h"

#include "cd/Context.h"
#include "cd/FetchRequest.h"
#include "cg/BitmapContext.h"
#include "cg/Font.h"
#include "cg/Image.h"
#include "cg/Text.h"
#include "dev/Device.h"
#include "dev/PhotoAlbum.h"
#include "kit/CacheManager.h"
#include "kit/NSString+QVKit.h"
#include "kitui/QVShareSheet.h"
#include "model/ClassTime.h"
#include "model/Course.h"
#include "model/DataHandler.h"
#include "model/Veltrane.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/Log.h"
#include "screens/timetable/VeltraneHeaderView.h"
#include "screens/timetable/VeltraneShareChannels.h"
#include "screens/timetable/VeltraneSideView.h"
#include "screens/timetable/VeltraneView.h"
#include "screens/timetable/VeltraneViewController.h"
#include "screens/widgets/UIImage+iOS7Addition.h"
#include "ui/AlertView.h"
#include "ui/ImageView.h"
#include "ui/Screen.h"

#include <algorithm>
#include <cmath>

namespace {

// A function-local static is built at its first use, so setShared may run during static
// initialisation. The reference lets one accessor serve both reading and replacing.
std::shared_ptr<VeltraneShareChannels>& sharedChannelsSlot()
{
    static std::shared_ptr<VeltraneShareChannels> s_channels;
    return s_channels;
}

// Gives the plain base class when nothing is installed, so callers need no null check. The
// reference owns nothing: use it for the call at hand and don't keep it across setShared, which
// may destroy the object behind it.
VeltraneShareChannels& channels()
{
    static VeltraneShareChannels s_none;
    auto& installed = sharedChannelsSlot();
    return installed ? *installed : s_none;
}

// The bitmap takes the view's whole bounds, so a grid taller than its scroll view is rendered in
// full. Null means that no bitmap could be made.
std::shared_ptr<cg::Image> renderView(ui::View& view, double scale)
{
    auto context = cg::BitmapContext::create(view.bounds().size, scale);
    if (!context)
        return nullptr;
    view.renderInContext(*context);
    return context->makeImage();
}

// The smaller of the two ratios keeps the proportions: 800 by 1200 in a 300 by 300 box gives
// min(0.375, 0.25) = 0.25, so 200 by 300. The factor is not capped at 1, so a small image grows to
// fill the box.
std::shared_ptr<cg::Image> scaledToFit(const std::shared_ptr<cg::Image>& image, cg::Size box)
{
    if (!image)
        return nullptr;
    auto size = image->size();
    // An image without an area is handed back as it is, since the ratios below would divide by
    // zero.
    if (size.width <= 0 || size.height <= 0)
        return image;
    double factor = std::min(box.width / size.width, box.height / size.height);
    return image->scaledToSize({ std::floor(size.width * factor), std::floor(size.height * factor) }, image->scale());
}

} // namespace

std::shared_ptr<VeltraneShareChannels> VeltraneShareChannels::shared() { return sharedChannelsSlot(); }

// Null is allowed and brings back the entries that do nothing.
void VeltraneShareChannels::setShared(std::shared_ptr<VeltraneShareChannels> channels)
{
    sharedChannelsSlot() = std::move(channels);
}

// The constructor is private, out of reach of make_shared, hence the plain new. The object must be
// owned by a shared_ptr, because openNearby and shareTable take weak_from_this().
std::shared_ptr<VeltraneShareOperations> VeltraneShareOperations::create(
    const std::shared_ptr<VeltraneViewController>& screen)
{
    return std::shared_ptr<VeltraneShareOperations>(new VeltraneShareOperations(screen));
}

// The screen owns this object through m_shareOperations, so a strong pointer back to it would keep
// both alive for good.
VeltraneShareOperations::VeltraneShareOperations(const std::shared_ptr<VeltraneViewController>& screen)
    : m_screen(screen)
{
}

// Pictures.

std::shared_ptr<cg::Image> VeltraneShareOperations::snapVeltrane()
{
    auto screen = m_screen.lock();
    if (!screen)
        return nullptr;
    // The result is dropped: the call is made for its effect, before the screen's subviews are
    // read.
    screen->view();
    auto grid = screen->contentView();
    auto ruler = screen->sideView();
    auto header = screen->headerView();
    auto scroll = screen->scrollView();
    if (!grid || !ruler || !header || !scroll)
        return nullptr;
    double scale = ui::Screen::mainScreen().scale();

    // The picture shows the week, not the moment it was taken.
    auto marker = grid->nowIndicator();
    // The earlier state is kept so that a marker already hidden stays hidden afterwards. Don't
    // return between hiding and restoring, or the marker would vanish from the live screen.
    bool markerHidden = marker ? marker->isHidden() : true;
    if (marker)
        marker->setHidden(true);
    // A part that fails to render comes back null and is skipped below, leaving its area empty
    // instead of giving up the whole picture.
    auto gridImage = renderView(*grid, scale);
    auto rulerImage = renderView(*ruler, scale);
    auto headerImage = renderView(*header, scale);
    if (marker)
        marker->setHidden(markerHidden);

    // The picture is as wide as ruler and grid together, and as high as ruler, header and the
    // added title bar: a 50 point ruler beside a 700 point grid makes 750.
    double rulerWidth = ruler->frame().width();
    double gridWidth = grid->bounds().width();
    double width = rulerWidth + gridWidth;
    double height = ruler->frame().height() + header->frame().height() + kTitleBarHeight;
    auto context = cg::BitmapContext::create({ width, height }, scale);
    if (!context)
        return nullptr;
    // Only the scroll view's frame places the grid, not how far it is scrolled, so the picture is
    // the same at any scroll position. From here on, later drawings lie over earlier ones.
    if (gridImage)
        context->drawImage(gridImage,
            { scroll->frame().x(), scroll->frame().y() + kTitleBarHeight, grid->bounds().width(),
                grid->bounds().height() });
    // 65 equals kTitleBarHeight (44) plus the 21 points given to the header background below; a
    // change to either has to be carried over here.
    if (rulerImage)
        context->drawImage(rulerImage, { 0, 65, ruler->bounds().width(), ruler->bounds().height() });
    // Goes in before the header's own rendering, so that the weekday names end up on top of it. It
    // starts at the left edge and so also fills the corner above the ruler.
    if (auto background = cg::Image::named("HeaderBackground"))
        context->drawImage(background->stretchableImage(1, 0), { 0, kTitleBarHeight, rulerWidth + 595, 21 });
    if (headerImage)
        context->drawImage(headerImage, { 0, kTitleBarHeight, header->bounds().width(), header->bounds().height() });
    if (auto head = cg::Image::named("TableHead"))
        context->drawImage(head->stretchableImage(20, 0), { 0, 0, width, kTitleBarHeight });

    // A table without a name is titled like the default timetable, so the title bar never lacks a
    // name.
    auto table = DataHandler::currentTable();
    std::string name = table && !table->tableName().empty() ? table->tableName()
                                                            : ns::localizedString("VeltraneDefaultVeltraneName");
    std::string title = ns::format(ns::localizedString("VeltraneShareVeltraneTitle"), name);
    auto font = cg::Font::boldSystemFont(18);
    auto textSize = cg::sizeWithFont(title, font);
    context->setFillColor(cg::Color::whiteColor());
    // Centred both ways: a text 150 wide and 22 high on a picture 750 wide starts at (300, 11).
    context->drawTextAtPoint(title, { (width - textSize.width) / 2, (kTitleBarHeight - textSize.height) / 2 }, font);
    return context->makeImage();
}

// Only a pad with a screen scale of exactly 2 gets the reduced picture; other devices, and a null
// picture, pass through unchanged.
std::shared_ptr<cg::Image> VeltraneShareOperations::scaledSnapVeltrane()
{
    auto image = snapVeltrane();
    if (image && dev::Device::current().isPad() && ui::Screen::mainScreen().scale() == 2)
        return ImageAddition::scaledWithMultiple(image, 0.5);
    return image;
}

std::shared_ptr<cg::Image> VeltraneShareOperations::snapVeltraneWithWatermarkNeedScaled(bool scaled)
{
    auto image = scaled ? scaledSnapVeltrane() : snapVeltrane();
    if (!image)
        return nullptr;
    // Without the watermark picture the added height is 0 and the result keeps its size. With one
    // 40 high, a 600 by 1000 picture becomes 600 by 1040 and the mark starts at y = 1000.
    auto watermark = cg::Image::named("BackgroundShardImageComeFromBar");
    double markHeight = watermark ? watermark->size().height : 0;
    auto size = image->size();
    auto context = cg::BitmapContext::create({ size.width, size.height + markHeight }, image->scale());
    // A picture without its mark is still worth sharing, so this failure doesn't return null.
    if (!context)
        return image;
    // The white ground shows wherever the picture is transparent and beside a mark narrower than
    // the picture.
    context->setFillColor(cg::Color::whiteColor());
    context->fillRect({ 0, 0, size.width, size.height + markHeight });
    context->drawImage(image, { 0, 0, size.width, size.height });
    if (watermark)
        context->drawImageAtPoint(watermark, { 0, size.height });
    return context->makeImage();
}

// Texts and the exchange.

std::string VeltraneShareOperations::summaryText(const std::vector<std::shared_ptr<ClassTime>>& times)
{
    double total = 0;
    for (auto& time : times) {
        // A class time lacking its begin or end adds no duration, but still counts in the number
        // of classes.
        auto begin = time->beginAt(), end = time->endAt();
        if (begin && end)
            total += end->timeIntervalSinceDate(*begin);
    }
    // Whole hours first, then the whole minutes left over: three classes of 95 minutes make 17100
    // seconds, so 4 hours and (17100 - 14400) / 60 = 45 minutes. Seconds are dropped.
    long long hours = (long long)std::trunc(total / 3600);
    long long minutes = (long long)std::trunc((total - double(hours) * 3600) / 60);
    // English counts one class apart from several; the key of the plural form is the one every
    // language has.
    auto key = times.size() == 1 ? "VeltraneShareVeltraneTextOneClass" : "VeltraneShareVeltraneText";
    return ns::format(ns::localizedString(key), (long long)times.size(), hours, minutes);
}

std::string VeltraneShareOperations::summary() const
{
    // With the screen or its grid gone, the text is that of an empty week: no classes, 0 hours, 0
    // minutes, in the plural form.
    auto screen = m_screen.lock();
    if (!screen || !screen->contentView())
        return summaryText({});
    return summaryText(screen->contentView()->classes());
}

std::string VeltraneShareOperations::exchangeName()
{
    // The default name stands in only for a missing table; a table's empty name is returned as it
    // is.
    auto table = DataHandler::currentTable();
    return table ? table->tableName() : ns::localizedString("VeltraneDefaultVeltraneName");
}

std::string VeltraneShareOperations::exchangeFileName(const std::string& name)
{
    return qv_safeFileName(name, ns::localizedString("VeltraneDefaultVeltraneName")) + ".ivlbak";
}

// Which argument is filled tells the two payloads apart: a table with no courses, or a null table
// with the courses. Until an exchange layer is installed, both give the "not available" error.
ns::ErrorOr<ns::Data> VeltraneShareOperations::archivedExchangeRoot()
{
    if (auto table = DataHandler::currentTable())
        return channels().archivedExchangeData(table, {});
    // The default timetable travels as all of its courses, not only those meeting this week.
    auto context = DataHandler::applicationMainContext();
    if (!context)
        return ns::Error::withDescription("VeltraneShareErrorDomain", 2, "The timetable store is not open.");
    // Courses of the default timetable are those that belong to no timetable object, hence the nil
    // test. They go oldest first, and a failed fetch returns its error to the caller through
    // NS_TRY.
    auto request = cd::FetchRequest::withEntityName("Course");
    request.predicate = cd::Predicate::isNil("veltrane");
    request.sortDescriptors = { { "createdAt", true } };
    auto objects = NS_TRY(context->executeFetchRequest(request));
    std::vector<std::shared_ptr<Course>> courses;
    for (auto& object : objects) {
        if (auto course = std::dynamic_pointer_cast<Course>(object))
            courses.push_back(course);
    }
    return channels().archivedExchangeData(nullptr, courses);
}

// The title is a localization key, looked up here, while the message is shown as given and must
// already be readable text.
void VeltraneShareOperations::tellUser(const std::string& titleKey, const std::string& message)
{
    ui::AlertView::create(ns::localizedString(titleKey), message, {}, ns::localizedString("VeltraneShareAlertOK"))
        ->show();
}

// Shares.

void VeltraneShareOperations::shareViaWeibo()
{
    // A picture that can't be made or encoded leaves the data empty, and the share goes ahead with
    // its texts.
    auto picture = snapVeltraneWithWatermarkNeedScaled(true);
    ns::Data png;
    if (picture) {
        if (auto encoded = picture->pngData(); encoded.hasValue())
            png = encoded.value();
    }
    channels().displaySinaWeiboShare(ns::localizedString("VeltraneShareVeltraneSubject"), summary(), png);
}

void VeltraneShareOperations::shareViaMail()
{
    auto picture = snapVeltraneWithWatermarkNeedScaled(true);
    auto name = exchangeName();
    auto archive = archivedExchangeRoot();
    // An archive error is carried over into the encrypted result, so the one check below covers
    // both steps.
    auto encrypted = archive.isError() ? ns::ErrorOr<ns::Data>(archive.error())
                                       : channels().encryptedExchangeData(archive.value());
    if (encrypted.isError()) {
        // A mail without its file would look sent and carry nothing to import.
        tellUser("VeltraneShareExportFailedTitle", encrypted.error().localizedDescription());
        return;
    }
    VeltraneShareChannels::Mail mail;
    mail.title = ns::localizedString("VeltraneShareVeltraneSubject");
    // The body is HTML, so both texts are escaped one by one while the line breaks between them
    // stay markup.
    mail.content = ns::format("%@<br /><br />%@", qv_stringByEscapingHTML(summary()),
        qv_stringByEscapingHTML(ns::localizedString("VeltraneShareViaEmailTips")));
    mail.preContent = ns::localizedString("VeltraneShareVeltranePreContent");
    mail.image = picture;
    mail.attachmentData = encrypted.value();
    mail.attachmentMimeType = kBackupMimeType;
    mail.attachmentFileName = exchangeFileName(name);
    channels().displayMailComposer(mail);
}

void VeltraneShareOperations::shareViaWeChat()
{
    // Archived first, so that a failure ends the share before any picture is rendered. The
    // messenger gets the plain archive, where mail attaches the encrypted one.
    auto archive = archivedExchangeRoot();
    if (archive.isError()) {
        tellUser("VeltraneShareExportFailedTitle", archive.error().localizedDescription());
        return;
    }
    auto description = ns::format("%@\n%@", ns::localizedString("VeltraneShareViaWeChatTips"), summary());
    channels().shareToWeChatSession(
        archive.value(), kWebsiteURL, exchangeName(), description, scaledToFit(snapVeltrane(), { 300, 300 }));
}

void VeltraneShareOperations::shareViaWeChatTimeline()
{
    // Only pictures go to the timeline: no archive, no summary, and empty title and description.
    // If the rendering fails, the channel gets null for both.
    auto photo = snapVeltraneWithWatermarkNeedScaled(true);
    channels().shareToWeChatTimeline(
        "", "", photo, scaledToFit(snapVeltraneWithWatermarkNeedScaled(true), { 300, 300 }));
}

void VeltraneShareOperations::openNearby(int type)
{
    // One overlay serves both modes until it closes. The callback holds this object weakly,
    // because this object owns the overlay and a strong capture could tie the two into a cycle.
    if (!m_nearbyViewController) {
        std::weak_ptr<VeltraneShareOperations> weak = weak_from_this();
        m_nearbyViewController = channels().createNearbyOverlay([weak] {
            if (auto self = weak.lock())
                self->m_nearbyViewController = nullptr;
        });
        if (!m_nearbyViewController)
            return;
    }
    std::optional<VeltraneShareChannels::NearbyItem> item;
    // Only sending needs an item; receiving shows the overlay with none. When archiving fails the
    // overlay is not shown, but it stays in m_nearbyViewController for the next call.
    if (type == 0) {
        auto archive = archivedExchangeRoot();
        if (archive.isError()) {
            tellUser("VeltraneShareExportFailedTitle", archive.error().localizedDescription());
            return;
        }
        VeltraneShareChannels::NearbyItem send;
        send.data = archive.value();
        send.type = 1;
        send.brief = ns::format(ns::localizedString("VeltraneShareViaFlitcastAskToReceiveVeltrane"),
            dev::Device::current().name(), exchangeName());
        // The thumbnail is optional: without a picture the item still goes out with its data and
        // brief.
        if (auto picture = snapVeltrane())
            send.thumbnails = picture->scaledBy(0.5);
        item = std::move(send);
    }
    channels().showNearbyOverlay(m_nearbyViewController, type, item);
}

void VeltraneShareOperations::shareViaFlitcast() { openNearby(0); }

void VeltraneShareOperations::receiveViaFlitcast() { openNearby(1); }

void VeltraneShareOperations::saveTable()
{
    // The album gets the picture at full size, unlike the Weibo and mail shares, which ask for the
    // scaled one.
    auto picture = snapVeltraneWithWatermarkNeedScaled(false);
    if (!CacheManager::sharedCacheManager()->isAuthorizedToAccessAlbum())
        return;
    // Must come before the write, which dereferences the picture. There is no error to quote here,
    // so the alert has only its title.
    if (!picture) {
        tellUser("VeltraneShareAlbumFailedTitle", "");
        return;
    }
    auto saved = dev::PhotoAlbum::writeImageToSavedPhotosAlbum(*picture);
    if (saved.isError())
        tellUser("VeltraneShareAlbumFailedTitle", saved.error().localizedDescription());
}

void VeltraneShareOperations::shareTable(const std::shared_ptr<ui::View>& button)
{
    auto sheet = QVShareSheet::create(
        ns::localizedString("ClassListShareActionSheetTitle"), ns::localizedString("ActionSheetCancelButtonTitle"));
    // The sheet's buttons hold this object weakly, so a tap after it has gone does nothing.
    std::weak_ptr<VeltraneShareOperations> weak = weak_from_this();
    // Builds one button from a title key, a picture name and the member function that its tap
    // runs.
    auto item = [weak](const char* title, const char* image, void (VeltraneShareOperations::*operation)()) {
        return QVShareSheetButtonItem::buttonItemWithTitle(
            ns::localizedString(title), cg::Image::named(image), [weak, operation](bool*) {
                if (auto self = weak.lock())
                    ((*self).*operation)();
            });
    };
    sheet->addActionButtonItem(
        item("ClassListSendButtonTitle", "ShareSheetNearbySend", &VeltraneShareOperations::shareViaFlitcast));
    sheet->addActionButtonItem(item("ClassListReciveButtonTitle", "QVKitUIResource.bundle/ShareSheetNearby",
        &VeltraneShareOperations::receiveViaFlitcast));
    std::vector<std::shared_ptr<QVShareSheetButtonItem>> shares;
    // Asked when the sheet is built, not when a button is tapped. With nothing installed the
    // answer is false, leaving Weibo and mail as the shares.
    if (channels().canShareToWeChat()) {
        shares.push_back(item("ClassListShareActionSheetWeChat", "QVKitUIResource.bundle/ShareSheetWeChat",
            &VeltraneShareOperations::shareViaWeChat));
        shares.push_back(item("ClassListShareActionSheetWeChatTimeline",
            "QVKitUIResource.bundle/ShareSheetWeChatTimeline", &VeltraneShareOperations::shareViaWeChatTimeline));
    }
    shares.push_back(item("ClassListShareActionSheetWeibo", "QVKitUIResource.bundle/ShareSheetSinaWeibo",
        &VeltraneShareOperations::shareViaWeibo));
    shares.push_back(item("ClassListShareActionSheetMail", "QVKitUIResource.bundle/ShareSheetMail",
        &VeltraneShareOperations::shareViaMail));
    sheet->addShareButtonItems(shares);
    sheet->addActionButtonItem(item("ClassListShareActionSheetSaveToAlbum",
        "QVKitUIResource.bundle/ShareSheetPhotoLibrary", &VeltraneShareOperations::saveTable));
    sheet->showFromView(button);
}

// Made at the first request and kept from then on. The screen must already be owned by a
// shared_ptr, so don't call this from its constructor, where shared_from_this() would throw.
const std::shared_ptr<VeltraneShareOperations>& VeltraneViewController::shareOperations()
{
    if (!m_shareOperations)
        m_shareOperations
            = VeltraneShareOperations::create(std::static_pointer_cast<VeltraneViewController>(shared_from_this()));
    return m_shareOperations;
}
