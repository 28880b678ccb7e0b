// The client's own folder holds order details, caller numbers and the
// shop's settings: everything the client writes there is the user's alone
// (files 0600, folders 0700), whatever the umask it was started with.
#include "common/logging.h"
#include "common/paths.h"
#include "common/settings.h"
#include "common/text.h"
#include "printing/receipt_image.h"
#include "printing/receipt_preview.h"
#include "tests/receipts/receipt_test_util.h"
#include "tests/support/http_server.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <map>
#include <sys/stat.h>

namespace marvix {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;
using test::TempDir;

// Runs the client's writers under two umasks, each in a fresh folder, and checks the exact rights
// of what they leave behind. Umask sets the process-wide mask and puts the old one back when it
// goes out of scope, even when an ASSERT returns early. With the mask restored, walk() collects
// the entries below the client folder into a map from relative path to permission bits. The test
// compares that map with the names it expects and with 0600 or 0700.
class Umask {
public:
    explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
    ~Umask() { ::umask(m_old); }

private:
    mode_t m_old;
};

// Every entry below `folder`, relative to `base`, with its permission bits;
// folders end with "/".
void walk(const std::string& base, const std::string& relative,
          std::map<std::string, mode_t>& found) {
    // Paths are joined by plain concatenation, so `base` must end with "/" and `relative` must be
    // empty or end with "/".
    DIR* dir = ::opendir((base + relative).c_str());
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        // lstat() doesn't follow a symbolic link, so a link is recorded with its own bits and the
        // walk stays inside the folder.
        if (::lstat((base + relative + name).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // 07777 drops the file type but keeps the setuid, setgid and sticky bits, so one of
            // those would fail the exact comparison too.
            found[relative + name + "/"] = st.st_mode & 07777;
            walk(base, relative + name + "/", found);
        } else {
            found[relative + name] = st.st_mode & 07777;
        }
    }
    ::closedir(dir);
}

TEST(StateFolder, EverythingTheClientWritesIsTheUsersAlone) {
    TempDir scratch;
    Bitmap logo;
    logo.width = logo.height = 48;
    logo.pixels.assign(48 * 48 * 4, 0);
    ASSERT_TRUE(ReceiptImage::saveAsBmp(logo, scratch.file("logo.bmp")));
    const std::string picture = test::readFile(scratch.file("logo.bmp"));
    HttpServer server([&](const HttpRequest&) {
        HttpResponse response;
        response.contentType = "image/bmp";
        response.body = picture;
        return response;
    });
    // 022 is the usual umask; 0277 would even take the owner's own rights.
    for (const mode_t mask : {mode_t(022), mode_t(0277)}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        const FolderLayout installed{dir.file("state/marvixshop/"), dir.file("service.ini"), true};
        std::map<std::string, mode_t> found;
        {
            // Under 0277 a file requested with 0600 comes out as 0400 and a folder requested with
            // 0700 as 0500, so creation modes alone can't pass this round.
            Umask umask(mask);
            ASSERT_TRUE(prepareClientFolder(installed));
            setFolderLayout(installed.clientFolder, installed.serviceIniPath);
            setPrinterCodePage("GBK");
            writeSoftwareLog(u"software");
            writePageLog(u"page");
            writeCrashLog(u"crash");
            ASSERT_TRUE(writeFirewallAdded(ordexIniPath(), 1));
            const std::string receipt = test::encodeJob(
                toUtf16("<!--table \"img width48\">" + server.url("/logo.bmp") + "</table-->"));
            EXPECT_NE(receipt.find("\x1B\x2A\x21"), std::string::npos) << "no picture printed";
            saveJobPreview(executableFolder() + "previews", u"A1", 384, receipt);
            setExecutableFolder("");
        }
        walk(installed.clientFolder, "", found);
        const std::string date = toUtf8(logDateStamp());
        const std::string source = imageCacheName(toUtf16(server.url("/logo.bmp")));
        for (const std::string& expected :
             {std::string("log/"), "log/软件日志" + date + ".txt", "log/网页日志" + date + ".txt",
              "log/crash" + date + ".txt", std::string("ordex.ini"), std::string("receipt-images/"),
              "receipt-images/" + source, "receipt-images/" + scaledFileName(source, 48, 48),
              std::string("previews/")})
            EXPECT_EQ(found.count(expected), 1u) << expected;
        // Nine names are listed above; the tenth entry is the saved preview, whose name isn't
        // spelled out here.
        EXPECT_EQ(found.size(), 10u) << "the job's picture, and nothing unexpected";
        for (const auto& [name, mode] : found)
            EXPECT_EQ(mode, name.back() == '/' ? 0700u : 0600u) << std::oct << name << " " << mode;
        // walk() records only what lies below the folder, so the folder's own rights need this
        // separate check.
        struct stat st;
        ASSERT_EQ(::stat(installed.clientFolder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    server.stop();
}

} // namespace
} // namespace marvix
