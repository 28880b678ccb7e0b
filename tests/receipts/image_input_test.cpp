// Receipt images are outside input: whatever name an image address ends in,
// the downloaded file and its scaled copies stay in the image folder.
#include "printing/receipt_image.h"
#include "tests/receipts/receipt_test_util.h"
#include "tests/support/http_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix {
namespace {

using test::AppFolder;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;
using test::readFile;
using test::writeFile;

std::string fixture(const std::string& name) {
    return RECEIPT_FIXTURES + name;
}

std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.insert(name);
        }
        ::closedir(dir);
    }
    return names;
}

// Serves every fixture by its name with an image content type, and any other
// path with the PNG sample.
class ImageFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = std::make_unique<HttpServer>([](const HttpRequest& r) {
            HttpResponse response;
            const std::string name = r.target.substr(r.target.rfind('/') + 1);
            std::string bytes = name.empty() ? std::string() : readFile(fixture(name));
            if (bytes.empty())
                bytes = readFile(fixture("sample.png"));
            response.contentType = "image/" + name.substr(name.rfind('.') + 1);
            response.body = bytes;
            return response;
        });
    }
    void TearDown() override { m_server->stop(); }

    std::u16string img(const std::string& words, const std::string& path) const {
        return toUtf16("<!--table \"img " + words + "\">" + m_server->url(path) + "</table-->");
    }

    std::unique_ptr<HttpServer> m_server;
};

// The last part of an image address names the cached file. Whatever it is,
// the file lands in the image folder: the client's own files, the folder
// around the client and the client's settings stay as they were.
TEST_F(ImageFiles, AddressesCannotPlaceFilesOutsideTheImageFolder) {
    const std::string names[] = {
        "/x/service.ini",
        "/evil.so",
        "/ordex.ini",
        "/log",
        "/webext",
        "/images",
        "/x?a=/../../service.ini",
        "/..%2Fservice.ini",
        "/..\\service.ini",
        "/x/..",
        "/x/.",
        "/",
    };
    for (const bool withSettings : {false, true}) {
        AppFolder folder("client/");
        const std::string settings = "[Service]\nstartUrl=https://shop.example/\n";
        if (withSettings)
            writeFile(folder.path() + "service.ini", settings);
        const std::string around = folder.path().substr(0, folder.path().size() - 7);
        std::u16string receipt;
        for (const std::string& name : names)
            receipt += img("w50", name);
        receipt += u"<!--table \"\">x</table-->";
        const std::string bytes = test::encodeJob(receipt);
        EXPECT_NE(bytes.find("x\n"), std::string::npos);

        std::set<std::string> expected = {"log", "images"};
        if (withSettings)
            expected.insert("service.ini");
        EXPECT_EQ(entries(folder.path()), expected);
        EXPECT_EQ(entries(around), std::set<std::string>{"client"});
        if (withSettings) {
            EXPECT_EQ(readFile(folder.path() + "service.ini"), settings);
        }
        EXPECT_EQ(entries(folder.path() + "log").size(), 1u); // today's software log
        EXPECT_EQ(imageFolder(), folder.path() + "images/");
        // The images were fetched and scaled all the same, inside the folder.
        const std::set<std::string> images = entries(imageFolder());
        for (const char* cached :
             {"service.ini", "service19296.bmp", "evil.so", "evil19296.bmp", "ordex.ini", "log",
              "webext", "images", "..%2Fservice.ini", "..%2Fservice19296.bmp", "..\\service.ini"}) {
            EXPECT_EQ(images.count(cached), 1u) << cached;
        }
        for (const std::string& name : images) {
            struct stat st;
            ASSERT_EQ(::lstat((imageFolder() + name).c_str(), &st), 0) << name;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
            EXPECT_EQ(name.find(".part"), std::string::npos) << name;
        }
    }
}

} // namespace
} // namespace marvix
