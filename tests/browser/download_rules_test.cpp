/*
 * Pins the rules applied to a download: whether its name is an upgrade package, which filter and
 * extension the save dialog offers, where the file lands, and whether a trusted document started
 * it. These are functions of strings, so each test is mostly a table of inputs and results. The
 * save dialog rules work as a pair: saveDialogFilter derives an extension from the suggested name,
 * and withDefaultExtension adds it to a path typed without one.
 */
#include "browser/download_rules.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

TEST(DownloadRules, UpgradePackageIsDotExeAnywhereOrADebOrRunEnding) {
    const std::pair<const char*, bool> cases[] = {
        {"app-setup.exe", true},
        {"setup.exe.txt", true},
        {"a.exec", true},
        {"report.xlsx", false},
        {"exe", false},
        {"setup.EXE", false},
        {"setup_exe.zip", false},
        {"", false},
        {"marvix_2.7_amd64.deb", true},
        {"installer.run", true},
        {".deb", true},
        {"notes.deb.txt", false},
        {"x.running", false},
        {"setup.DEB", false},
        {"deb", false},
    };
    for (const auto& [name, upgrade] : cases)
        EXPECT_EQ(isUpgradePackageName(name), upgrade) << name;
}

TEST(DownloadRules, SaveDialogFilter) {
    struct FilterCase {
        const char* name;
        const char* filterName;
        const char* pattern;
        const char* extension;
        // The extension without its dot, the form withDefaultExtension appends; empty when the
        // name ends in a dot.
        const char* defaultExtension;
    };
    // The last dot decides, so data.xlsm.zip is a zip. An .xlsx name shares the *.xls filter but
    // keeps its own extension. A name without a dot serves whole as its extension.
    const FilterCase cases[] = {
        {"report.xlsx", "Microsft Excel 工作表(*.xls)", "*.xls", ".xlsx", "xlsx"},
        {"old.xls", "Microsft Excel 工作表(*.xls)", "*.xls", ".xls", "xls"},
        {"data.xlsm.zip", "Microsft Excel 工作表(*.xls)", "*.xls", ".zip", "zip"},
        {"setup.exe.txt", "(*.txt)", "*.txt", ".txt", "txt"},
        {"README", "(*README)", "*README", "README", "README"},
        {"photo.tar.gz", "(*.gz)", "*.gz", ".gz", "gz"},
        {"trailing.", "(*.)", "*.", ".", ""},
        {"订单.csv", "(*.csv)", "*.csv", ".csv", "csv"},
    };
    for (const FilterCase& c : cases) {
        const SaveDialogFilter filter = saveDialogFilter(c.name);
        EXPECT_EQ(filter.name, c.filterName) << c.name;
        EXPECT_EQ(filter.pattern, c.pattern) << c.name;
        EXPECT_EQ(filter.extension, c.extension) << c.name;
        EXPECT_EQ(filter.defaultExtension, c.defaultExtension) << c.name;
    }
}

TEST(DownloadRules, DefaultExtensionOnlyForANameWithoutDot) {
    const SaveDialogFilter xlsx = saveDialogFilter("report.xlsx");
    EXPECT_EQ(withDefaultExtension("/home/u/Desktop/march", xlsx), "/home/u/Desktop/march.xlsx");
    EXPECT_EQ(withDefaultExtension("/home/u/Desktop/march.csv", xlsx), "/home/u/Desktop/march.csv");
    // Only the last path component is looked at; the dot in my.folder doesn't count as an
    // extension.
    EXPECT_EQ(withDefaultExtension("/home/u/my.folder/march", xlsx),
              "/home/u/my.folder/march.xlsx");
    // An empty default extension adds nothing, not even a dot.
    EXPECT_EQ(withDefaultExtension("/home/u/Desktop/march", saveDialogFilter("trailing.")),
              "/home/u/Desktop/march");
}

// The suggested name comes from the server: it must stay inside the
// downloads folder whatever it holds.
TEST(DownloadRules, TargetStaysInTheDownloadsFolder) {
    const std::string folder = "/home/u/Downloads/";
    // Separators and control characters each become one underscore, so ../../.bashrc turns into a
    // single component. Dots stay, except that a name of nothing, one dot or two dots is replaced
    // by "download".
    const std::pair<const char*, const char*> cases[] = {
        {"report.xlsx", "report.xlsx"},
        {"订单 2024.xlsx", "订单 2024.xlsx"},
        {"..", "download"},
        {".", "download"},
        {"", "download"},
        {"../../.bashrc", ".._.._.bashrc"},
        {"/etc/passwd", "_etc_passwd"},
        {"..\\..\\x.exe", ".._.._x.exe"},
        {"a\nb\tc\x7f", "a_b_c_"},
        {"..hidden..", "..hidden.."},
    };
    for (const auto& [suggested, safe] : cases) {
        EXPECT_EQ(safeDownloadName(suggested), safe) << suggested;
        EXPECT_EQ(downloadTargetPath(folder, suggested), folder + safe) << suggested;
    }
    // The explicit length keeps the zero byte inside the name, where it is replaced like other
    // control characters.
    EXPECT_EQ(safeDownloadName(std::string_view("a\0b", 3)), "a_b");
    // Without a folder there is no target, rather than a path relative to the working directory.
    EXPECT_EQ(downloadTargetPath("", "report.xlsx"), "");
}

// What WebKit's request for a download says of the document that started it.
TEST(DownloadRules, ADownloadIsTheServicesOnlyWhenAServiceDocumentStartedIt) {
    const OriginTrust trust =
        OriginTrust::fromText("http://127.0.0.1:8080 https://cdn.shop.example:443");
    const std::string pkg = "http://127.0.0.1:8080/app-setup.exe";
    // Both the requested address and the document must be trusted. The same "cross-site" is
    // accepted from the cdn origin, which really differs from the package's, but refused when the
    // Referer has the package's own origin, since the two then contradict each other. Without a
    // Referer only "same-origin" is enough.
    const struct {
        const char* what;
        std::string asked;
        const char* referer;
        const char* fetchSite;
        bool trusted;
    } cases[] = {
        {"the service's page", pkg, "http://127.0.0.1:8080/shop", "same-origin", true},
        {"a download link (no Sec-Fetch-Site)", pkg, "http://127.0.0.1:8080/shop", "", true},
        {"another trusted origin of the service", pkg, "https://cdn.shop.example/", "cross-site",
         true},
        {"no Referer, same origin", pkg, "", "same-origin", true},
        {"another site's frame made a frame of the address", pkg, "http://127.0.0.2:8080/",
         "cross-site", false},
        {"no Referer, another site", pkg, "", "cross-site", false},
        {"no Referer, nothing said", pkg, "", "", false},
        // A sandboxed frame keeps its address but has no origin of its own.
        {"an opaque document at the service's address", pkg, "http://127.0.0.1:8080/frame",
         "cross-site", false},
        {"a package of another site", "http://127.0.0.2:8080/app-setup.exe",
         "http://127.0.0.1:8080/shop", "cross-site", false},
        {"a Referer that is no address", pkg, "garbage", "same-origin", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(downloadStartedByTrustedDocument(trust, c.asked, c.referer, c.fetchSite),
                  c.trusted)
            << c.what;
}

} // namespace
} // namespace marvix
