// The text of the box shown when an upgrade package is refused or cannot be
// started: how to upgrade by hand instead.
#pragma once

#include <string>
#include <string_view>

namespace marvix {

// The message, with the service's web site address where the latest version
// can be downloaded, and the reason the package did not run (left out when
// empty).
std::u16string upgradeFailedMessage(std::u16string_view webSite, std::u16string_view reason = {});

} // namespace marvix
