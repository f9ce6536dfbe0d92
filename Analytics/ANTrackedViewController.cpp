/*
 * Sends a screen hit when the view appears, provided that a screen name is set and a tracker can
 * be found.
 */
#include "Analytics/ANTrackedViewController.h"

#include "Analytics/ANLogger.h"
#include "Analytics/ANService.h"
#include "Analytics/ANTracker.h"

namespace {
constexpr const char* kFile = "ANTrackedViewController";
}

void ANTrackedViewController::viewDidAppear(bool animated)
{
    ui::ViewController::viewDidAppear(animated);
    if (!m_screenName) {
        ANLog::line(ANLogger::Info, "-[ANTrackedViewController viewDidAppear:]", kFile, 21,
            "Tracked view controller missing view name.");
        return;
    }
    // The tracker is held weakly, so one that has been destroyed counts as not set and the default
    // takes over.
    auto tracker = m_tracker.lock();
    if (!tracker)
        tracker = ANService::sharedInstance().defaultTracker();
    // Without any tracker there is nobody to send the hit.
    if (!tracker)
        return;
    // The name is stored on the tracker, not just passed with this hit, so the tracker's later
    // hits carry this screen too.
    tracker->an_set("&cd", *m_screenName);
    tracker->an_send(ns::Dictionary { { "&t", "appview" } });
}
