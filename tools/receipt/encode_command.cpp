// marvixshop-receipt encode: the bytes a print job would send to the printer.
#include "tools/receipt/commands.h"

#include "common/paths.h"
#include "common/text.h"
#include "printing/receipt_printer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace marvix::tools {

namespace {

bool readNumber(const char* text, int32_t& value) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (end == text || *end || errno || n < INT32_MIN || n > INT32_MAX)
        return false;
    value = int32_t(n);
    return true;
}

bool readWhole(FILE* file, std::string& bytes) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, n);
    return !std::ferror(file);
}

int encodeUsage() {
    std::fputs("usage: marvixshop-receipt encode [--paper MM] [--copies N] [--app-dir DIR] "
               "TEMPLATE\n(see marvixshop-receipt --help)\n",
               stderr);
    return 64;
}

} // namespace

int runEncode(int argc, char** argv) {
    int32_t paper = 58, copies = 1;
    std::string appDir, templatePath;
    bool haveTemplate = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name, std::string& out) {
            const std::string prefix = std::string(name) + "=";
            if (arg == name && i + 1 < argc) {
                out = argv[++i];
                return true;
            }
            if (arg.compare(0, prefix.size(), prefix) == 0) {
                out = arg.substr(prefix.size());
                return true;
            }
            return false;
        };
        std::string text;
        if (value("--paper", text)) {
            if (!readNumber(text.c_str(), paper))
                return encodeUsage();
        } else if (value("--copies", text)) {
            if (!readNumber(text.c_str(), copies))
                return encodeUsage();
        } else if (value("--app-dir", text)) {
            appDir = text;
        } else if ((arg.empty() || arg[0] != '-' || arg == "-") && !haveTemplate) {
            templatePath = arg;
            haveTemplate = true;
        } else {
            return encodeUsage();
        }
    }
    if (!haveTemplate)
        return encodeUsage();
    // Images are cached (and the software log written) in the application
    // folder, exactly as the client does.
    if (!appDir.empty())
        setExecutableFolder(withTrailingSlash(appDir));

    std::string bytes;
    if (templatePath == "-") {
        if (!readWhole(stdin, bytes)) {
            std::fprintf(stderr, "marvixshop-receipt encode: cannot read standard input\n");
            return 66;
        }
    } else {
        FILE* file = std::fopen(templatePath.c_str(), "rb");
        const bool ok = file && readWhole(file, bytes);
        const int error = errno;
        if (file)
            std::fclose(file);
        if (!ok) {
            std::fprintf(stderr, "marvixshop-receipt encode: cannot read %s: %s\n",
                         templatePath.c_str(), std::strerror(error));
            return 66;
        }
    }
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        bytes.erase(0, 3);
    const std::u16string templateText = toUtf16(bytes);

    choosePrinterCodePage();
    // A print job with an empty template succeeds without writing anything.
    if (templateText.empty())
        return 0;

    ReceiptPrinter printer;
    printer.setMessageSink([](std::u16string_view message) {
        std::fprintf(stderr, "marvixshop-receipt encode: %s\n", toUtf8(message).c_str());
    });
    printer.resetForJob();
    // Each copy is written as soon as it is made, as the print job does.
    const JobCopies outcome =
        encodeJobCopies(printer, paper, copies, templateText, [](const std::string& copy) {
            return std::fwrite(copy.data(), 1, copy.size(), stdout) == copy.size();
        });
    if (outcome == JobCopies::TemplateError) {
        std::fprintf(stderr, "marvixshop-receipt encode: template error (result code 3)\n");
        return 3;
    }
    if (outcome == JobCopies::WriteFailed || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "marvixshop-receipt encode: cannot write the output\n");
        return 74;
    }
    return 0;
}

} // namespace marvix::tools
