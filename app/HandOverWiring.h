#pragma once

#include <memory>

class VLAppDelegate;

// The application's URL schemes, as its bundle declares them, are handled by it on this device:
// the messenger answers through them and hands other students' messages over through them.
void registerApplicationURLSchemes();

// The test pages' Download, Website and Weibo buttons go through the share kit's link router; their
// Play button plays the video through the application delegate.
void installTestPageHandlers(std::weak_ptr<VLAppDelegate>);

// The More page's promotion blocks show the kit's goodies banner: its picture, fetched from the
// promotion's address, over a button that routes the promotion's link.
void installGoodiesBanners();
