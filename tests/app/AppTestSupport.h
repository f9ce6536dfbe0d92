#pragma once

#include "app/VLAppDelegate.h"
#include "cd/Context.h"
#include "cd/Model.h"
#include "dev/Device.h"
#include "ns/Clock.h"
#include "ns/Value.h"
#include "support/OrientationGuard.h"
#include "support/RegionGuard.h"
#include "support/TestEnvironment.h"
#include "support/TestSupport.h"
#include "ui/InterfaceOrientation.h"

#include <memory>
#include <string>
#include <vector>

namespace apptest {

// 2026-03-11 10:00:00 UTC, a Wednesday.
inline constexpr double kWednesdayMorning = 794916000;

// A device in a fresh folder with the virtual clock at `now`, and the application delegate with its
// timetable store open and the main context's saves observed.
// Ends what an application started in this process kept for the whole run, as the end of its
// process would: downloads and alerts it left, its analytics session (whose store is in the
// device's folder), the feeds and promotion entries it loaded, and the navigation chrome its
// launch installed for every screen.
void endApplication(ns::TestEnvironment&);

struct Device {
    explicit Device(double now = kWednesdayMorning);
    ~Device();

    std::string storePath() const;
    // Runs sqlite3 on the timetable store and answers its output.
    std::string sql(const std::string& query) const;

    test::TempDir root;
    ns::TestEnvironment environment;
    // The application turns the screen of a pad it launches on; the next device starts as this one did.
    test::OrientationGuard orientation;
    dev::Device previousDevice;
    std::shared_ptr<VLAppDelegate> delegate;
};

// Counts "RefreshAllViews" notifications while it lives.
struct RefreshCounter {
    RefreshCounter();
    ~RefreshCounter();
    int count { 0 };
    ns::Dictionary lastUserInfo;
    std::shared_ptr<int> m_token;
};

std::string hex(std::string_view bytes);

// Whether each screenshot shows the keyboard over the foot of the screen, as PIL reads the
// pictures: a band of the keyboard's height shows keys (no one flat colour), much of it in colours
// found nowhere above the band.
std::vector<bool> keyboardShows(const std::vector<std::string>& pictures);

// The device turned as the system turns it: the root controller of `window` is told, the status
// bar follows and the window takes the turned size. The caller lets the turn settle.
void turnDevice(const std::shared_ptr<ui::Window>& window, ui::InterfaceOrientation);

} // namespace apptest
