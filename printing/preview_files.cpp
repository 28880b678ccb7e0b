// Receipt previews as files: the PNG writer and the pictures the client keeps
// of its jobs (service.ini [Printing] previewFolder).
#include "printing/receipt_preview.h"

#include "common/logging.h"
#include "common/paths.h"
#include "common/private_files.h"
#include "common/service_settings.h"
#include "common/text.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

} // namespace

bool writePreviewPng(const PreviewPicture& picture, const std::string& path, std::string& error) {
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.rgb.size() != size_t(picture.width) * size_t(picture.height) * 3) {
        error = "empty picture";
        return false;
    }
    // A receipt's picture shows the order: the file is the user's alone.
    const int fd = createPrivateFile(path, O_WRONLY | O_TRUNC);
    std::unique_ptr<FILE, FileCloser> file(fd < 0 ? nullptr : ::fdopen(fd, "wb"));
    if (!file) {
        error = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        error = "out of memory";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "PNG encoding failed";
        return false;
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, png_uint_32(picture.width), png_uint_32(picture.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // 203 dots per inch, the printer's resolution: 7992 per metre.
    png_set_pHYs(png, info, 7992, 7992, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    for (int y = 0; y < picture.height; ++y)
        png_write_row(png,
                      const_cast<png_bytep>(&picture.rgb[size_t(y) * size_t(picture.width) * 3]));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    if (std::fflush(file.get()) != 0 || std::ferror(file.get())) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

std::string previewFolderSetting() {
    std::string folder = serviceSetting("Printing", "previewFolder");
    if (folder.empty())
        return folder;
    if (folder.front() != '/')
        folder = executableFolder() + folder;
    return withTrailingSlash(folder);
}

std::string previewFileName(const std::u16string& orderNo) {
    const LogTime t = LogTime::now();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d-%03d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.millisecond);
    std::string name = stamp;
    name += '_';
    size_t kept = 0;
    for (char16_t c : orderNo) {
        if (kept == 64)
            break;
        const bool plain = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') ||
                           (c >= u'A' && c <= u'Z') || c == u'-' || c == u'_';
        name += plain ? char(c) : '_';
        ++kept;
    }
    return name + ".png";
}

void saveJobPreview(const std::string& folder, const std::u16string& orderNo, int dotWidth,
                    const std::string& bytes) {
    try {
        if (::mkdir(folder.c_str(), 0700) == 0) {
            ::chmod(folder.c_str(), 0700);
        } else if (errno != EEXIST) {
            writeSoftwareLogUtf8("cannot make the preview folder " + folder + ": " +
                                 std::strerror(errno));
            return;
        }
        const std::shared_ptr<PreviewFont> font = PreviewFont::system();
        const EscPosPreview preview = renderEscPos(bytes, dotWidth, *font);
        const std::string path = withTrailingSlash(folder) + previewFileName(orderNo);
        std::string error;
        if (!writePreviewPng(preview.picture, path, error))
            writeSoftwareLogUtf8("cannot save the receipt preview " + path + ": " + error);
    } catch (...) {
        writeSoftwareLogUtf8("cannot make the receipt preview");
    }
}

} // namespace marvix
