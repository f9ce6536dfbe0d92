#pragma once

#include "TagManager/Library/TAGTrackingTags.h"

// The tag manager's analytics tag over the version-3 tracker. The tag manager and the analytics
// code sit side by side and may not include each other, so the program joins them here.
class TAGAnalyticsServiceOverAN final : public TAGAnalyticsService {
public:
    std::shared_ptr<TAGAnalyticsTracker> trackerWithTrackingId(const std::string&) override;
    void removeTrackerByName(const std::string&) override;
    void setLogger(std::shared_ptr<TAGAnalyticsLogger>) override;
};

// Hands the version-3 tracker to the tag manager's analytics tag, and the pixel tag's hits to the
// tag manager's dispatcher. Called once at process start, next to TAGRegisterAtProcessStart(). (The
// application registers the usage tracker's analytics itself.)
void registerAnalyticsAtProcessStart();
