#pragma once

#include "ns/Error.h"

#include <memory>
#include <string>
#include <vector>

namespace cg {
class Image;
}

namespace dev {

// What the user allowed the application to do with the photo library; the numbers are the
// platform's own authorization values.
enum class PhotoAuthorizationStatus { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

// The device's saved-photos album: PNG files in `Photos/` of the device root, numbered in the
// order they were saved ("IMG_0001.png", ...). The permission comes from device.plist, read on
// every question so a person or a test can change it while the application runs:
//
//   photoAlbumAuthorization  string  "authorized", "denied", "restricted" or "notDetermined"
//
// Without that key, a device with the "cameraRoll" capability has granted access and one without
// it is restricted.
class PhotoAlbum {
public:
    static PhotoAuthorizationStatus authorizationStatus();
    // Saves the picture as a PNG and answers its path. Without permission (denied or restricted)
    // nothing is written and the answer is an error; a user who was never asked counts as granting
    // it, as the system's own prompt would.
    static ns::ErrorOr<std::string> writeImageToSavedPhotosAlbum(const cg::Image&);
    // The album's folder (made on first use).
    static std::string folder();
    // The saved pictures' paths, oldest first.
    static std::vector<std::string> savedPhotos();
};

} // namespace dev
