/*
 * Shows one alert at a time for failed reads and passes usage events on to the tracker.
 */
#include "screens/timetable/TimetableScreenSupport.h"

#include "kit/QVTracker.h"
#include "ns/Bundle.h"
#include "ns/Error.h"
#include "ui/AlertView.h"

void FetchFailureAlert::show(const std::string& titleKey, const ns::Error& error)
{
    if (*m_open)
        return;
    *m_open = true;
    auto alert = ui::AlertView::create(ns::localizedString(titleKey), error.localizedDescription(), {},
        ns::localizedString("VeltraneWeekFetchFailedButton"));
    // The handler holds its own share of the flag, so a tap can still write it after the
    // FetchFailureAlert is gone.
    alert->setOnButton([open = m_open](ui::AlertView&, int) { *open = false; });
    alert->show();
}

void trackScreenEvent(const char* category, const char* action, const char* label)
{
    (void)QVTracker::sharedTracker().trackEvent(std::string(category), std::string(action), std::string(label), -1);
}
