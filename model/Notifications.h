#pragma once

// The notifications the application posts to every screen that shows the store.
inline constexpr const char* RefreshAllViewsNotification = "RefreshAllViews";
inline constexpr const char* RefetchAllDatabaseDataNotification = "RefetchAllDatabaseData";
inline constexpr const char* UbiquityStoreManageriCloudStatusDidChangeNotification
    = "UbiquityStoreManageriCloudStatusDidChangeNotification";
