#pragma once

namespace vantrel {

// Posted on the main queue when stored tracking data has been sent; the
// object is the JSON detail ("status", "response") the page event carries.
inline constexpr const char* kStoreDataSuccessfullyUploadedNotification =
    "VNTStoreDataSuccessfullyUploadedNotification";

}  // namespace vantrel
