#include "browser/crash_reload.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

TEST(CrashReload, WhenTheStartPageComesBack) {
    struct ReloadCase {
        const char* startUrl;
        const char* mainFrameUrl;
        bool reload;
    };
    const ReloadCase cases[] = {
        {"https://shop.example/shop", "https://shop.example/orders", true},
        {"https://shop.example/shop", "about:blank", true},
        {"https://shop.example/shop", "https://shop.example/shop", false},
        {"https://shop.example/shop", "https://shop.example/shop/orders?id=1", false},
        {"https://Shop.Example/SHOP", "HTTPS://shop.example/shop#x", false},
        {"https://shop.example/shop", "https://shop.example/sho", true},
        {"https://shop.example/shop", "", false},
        {"", "https://shop.example/orders", false},
        {"chrome://crash", "https://shop.example/orders", false},
        {"CHROME://CRASH", "https://shop.example/orders", true}, // the exception is exact
    };
    for (const ReloadCase& c : cases)
        EXPECT_EQ(shouldReloadAfterCrash(c.startUrl, c.mainFrameUrl), c.reload)
            << c.startUrl << " / " << c.mainFrameUrl;
}

using Clock = CrashReloadLimiter::Clock;
using std::chrono::seconds;

// A page that brings the web process down on every load: each reload
// crashes at once. The reloads spread out to three a minute instead of
// running back to back.
TEST(CrashReload, APageThatAlwaysCrashesReloadsAtMostThreeTimesAMinute) {
    CrashReloadLimiter limiter;
    const Clock::time_point start{};
    Clock::time_point now = start;
    std::vector<Clock::time_point> reloads;
    for (int crash = 0; crash < 90; ++crash) {
        now += limiter.reserveReload(now); // wait, reload, crash again at once
        reloads.push_back(now);
    }
    for (size_t i = 3; i < reloads.size(); ++i)
        ASSERT_GE(reloads[i] - reloads[i - 3], seconds(60)) << "reload " << i;
    // Every crash is still answered by a reload, just later: 90 reloads in
    // 30 minutes, not in hours.
    EXPECT_LE(reloads.back() - start, std::chrono::minutes(30));
}

TEST(CrashReload, OccasionalCrashesReloadAtOnce) {
    CrashReloadLimiter limiter(3, seconds(60));
    const Clock::time_point t0{};
    EXPECT_EQ(limiter.reserveReload(t0), Clock::duration::zero());
    EXPECT_EQ(limiter.reserveReload(t0 + seconds(10)), Clock::duration::zero());
    EXPECT_EQ(limiter.reserveReload(t0 + seconds(20)), Clock::duration::zero());
    // The fourth within a minute waits until the first leaves the minute.
    EXPECT_EQ(limiter.reserveReload(t0 + seconds(30)), seconds(30));
    // Long after, a crash reloads at once again.
    EXPECT_EQ(limiter.reserveReload(t0 + seconds(600)), Clock::duration::zero());
}

} // namespace
} // namespace marvix
