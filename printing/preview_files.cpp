// Receipt previews as files: the PNG writer and the pictures the client keeps
// of its jobs (service.ini [Printing] previewFolder).
#include "printing/receipt_preview.h"

#include "common/logging.h"
#include "common/paths.h"
#include "common/private_files.h"
#include "common/service_settings.h"
#include "common/text.h"

#include <png.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marvix {

namespace {

// For the one stream held by a unique_ptr, in writePreviewPng. The result of fclose is dropped
// there; encodePng has flushed by then.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// A new file beside `path` for the picture, open for writing; null with
// errno set when none can be made.
FILE* openTemporaryBeside(const std::string& path, std::string& temporary) {
    // Shared by all threads of the process, so two pictures made at once get different names; the
    // process id keeps other processes apart.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The same folder means the same file system, which the final rename needs. For "a.png",
        // process 1234 might try "a.png.part-1234-0".
        temporary = path + ".part-" + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1));
        // A receipt's picture shows the order: the file is the user's alone.
        const int fd = createPrivateFile(temporary, O_WRONLY | O_EXCL);
        if (fd >= 0) {
            if (FILE* file = ::fdopen(fd, "wb"))
                return file;
            // close and unlink may overwrite errno, and the caller reports the reason from it.
            const int saved = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            errno = saved;
            return nullptr;
        }
        // Only a name already taken, say left behind by an earlier process with the same id, is
        // worth another try with the next number.
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

// Leaves `file` open on every path; closing it is the caller's part.
bool encodePng(const PreviewPicture& picture, FILE* file, std::string& error) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        // Also right when png itself is null: libpng then has nothing to free.
        png_destroy_write_struct(&png, nullptr);
        error = "out of memory";
        return false;
    }
    // libpng reports errors by jumping back here, from any call below. The jump runs no
    // destructors, so keep objects that need one out of the code that follows; png and info must
    // not be reassigned there either, or their values would be undefined after the jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "PNG encoding failed";
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, png_uint_32(picture.width), png_uint_32(picture.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // 203 dots per inch, the printer's resolution: 7992 per metre.
    png_set_pHYs(png, info, 7992, 7992, PNG_RESOLUTION_METER);
    // No row filters: the picture is flat black and white, so they shrink the
    // file little (a sixth on a receipt) and cost most of the writing time of
    // a tall one (three times as long at the row bound).
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    // Rows lie without padding, three bytes to a pixel: at width 576, row 2 starts at byte 3456.
    for (int y = 0; y < picture.height; ++y)
        png_write_row(png,
                      const_cast<png_bytep>(&picture.rgb[size_t(y) * size_t(picture.width) * 3]));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // Flushing here brings out write errors, such as a full disk, that buffering has held back
    // until now.
    if (std::fflush(file) != 0 || std::ferror(file)) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool writePreviewPng(const PreviewPicture& picture, const std::string& path, std::string& error) {
    // encodePng indexes rgb by width and height without checks of its own, so the size must match
    // exactly: 2 by 3 pixels need 18 bytes.
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.rgb.size() != size_t(picture.width) * size_t(picture.height) * 3) {
        error = "empty picture";
        return false;
    }
    struct stat st;
    // A pipe or device has to be written in place, since a rename would put a plain file where it
    // was. Regular and new files go through a temporary one, so a failed write leaves the old
    // picture as it was.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
        if (!file) {
            error = std::strerror(errno);
            return false;
        }
        return encodePng(picture, file.get(), error);
    }
    std::string temporary;
    FILE* file = openTemporaryBeside(path, temporary);
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    bool written = encodePng(picture, file, error);
    // The file is closed even after a failed encoding, but `written` keeps the first error from
    // being replaced by a later one.
    if (std::fclose(file) != 0 && written) {
        error = std::strerror(errno);
        written = false;
    }
    if (written && std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = std::strerror(errno);
        written = false;
    }
    // No half-written temporary file stays behind, whichever step failed.
    if (!written)
        ::unlink(temporary.c_str());
    return written;
}

std::string previewFolderSetting() {
    std::string folder = serviceSetting("Printing", "previewFolder");
    // Empty stays empty; going on would turn "not set" into the program's own folder.
    if (folder.empty())
        return folder;
    if (folder.front() != '/')
        folder = executableFolder() + folder;
    return withTrailingSlash(folder);
}

int previewMaxRowsSetting() {
    const std::optional<long long> value = wholeNumberSetting("Printing", "previewMaxRows");
    // A value out of range gives the default and is not clamped. The check is made on the long
    // long, before the cast to int could cut it.
    return value && *value >= 1 && *value <= kLargestPreviewMaxRows ? int(*value)
                                                                    : kDefaultPreviewMaxRows;
}

std::string previewStopMessage(const EscPosPreview& preview, size_t totalBytes,
                               const PreviewLimits& limits) {
    std::string text;
    switch (preview.stop) {
    case PreviewStop::None:
        return text;
    case PreviewStop::RowLimit:
        text = "the picture stops at " + std::to_string(limits.maxRows) +
               " dot rows ([Printing] previewMaxRows)";
        break;
    case PreviewStop::TimeLimit:
        text = "the picture stops at its time limit";
        break;
    }
    // The min keeps the unsigned subtraction from wrapping if more bytes were drawn than the
    // total. With 5000 bytes and 3200 drawn, the text says 1800 of 5000.
    const size_t left = totalBytes - std::min(preview.bytesDrawn, totalBytes);
    return text + "; " + std::to_string(left) + " of " + std::to_string(totalBytes) +
           " bytes not drawn";
}

std::string previewFileName(const std::u16string& orderNo) {
    const LogTime t = LogTime::now();
    char stamp[32];
    // Fixed-width fields, largest unit first, make the names sort by time.
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d-%03d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.millisecond);
    std::string name = stamp;
    name += '_';
    size_t kept = 0;
    for (char16_t c : orderNo) {
        // Counts UTF-16 units and bounds the length of the file name.
        if (kept == 64)
            break;
        const bool plain = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') ||
                           (c >= u'A' && c <= u'Z') || c == u'-' || c == u'_';
        // Slashes and dots become '_' too, so an order number cannot lead to another folder:
        // "A/12" gives "A_12". A character outside the basic plane is two units and gives two
        // underscores.
        name += plain ? char(c) : '_';
        ++kept;
    }
    return name + ".png";
}

void saveJobPreview(const std::string& folder, const std::u16string& orderNo, int dotWidth,
                    const std::string& bytes) {
    // Nothing thrown while the picture is made, bad_alloc included, gets past the catch below to
    // the code that runs the job.
    try {
        // Makes the last folder of the path only; a missing parent is logged and ends the preview.
        // The umask can take bits away from mkdir's mode, so chmod sets it exactly, but a folder
        // that already existed keeps the mode it has.
        if (::mkdir(folder.c_str(), 0700) == 0) {
            ::chmod(folder.c_str(), 0700);
        } else if (errno != EEXIST) {
            writeSoftwareLogUtf8("cannot make the preview folder " + folder + ": " +
                                 std::strerror(errno));
            return;
        }
        const std::shared_ptr<PreviewFont> font = PreviewFont::system();
        PreviewLimits limits;
        limits.maxRows = previewMaxRowsSetting();
        // Taken after the font is at hand, so a slow first font search does not use up the drawing
        // time.
        limits.deadline = std::chrono::steady_clock::now() + kJobPreviewTimeLimit;
        const EscPosPreview preview = renderEscPos(bytes, dotWidth, *font, limits);
        const std::string path = withTrailingSlash(folder) + previewFileName(orderNo);
        std::string error;
        // A picture cut short by a limit is still saved; the log then says where it stops.
        if (!writePreviewPng(preview.picture, path, error))
            writeSoftwareLogWith("cannot save the receipt preview ", path, ": " + error);
        else if (preview.stop != PreviewStop::None)
            writeSoftwareLogWith("receipt preview ", path,
                                 ": " + previewStopMessage(preview, bytes.size(), limits));
    } catch (...) {
        writeSoftwareLogUtf8("cannot make the receipt preview");
    }
}

} // namespace marvix
