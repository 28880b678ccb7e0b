// Helpers for the receipt tests: an application folder with a log folder,
// the software log's text, and receipts encoded the way a print job does.
#pragma once

#include "common/logging.h"
#include "common/paths.h"
#include "common/text.h"
#include "printing/receipt_printer.h"
#include "tests/support/temp_dir.h"

#include <array>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace marvix::test {

// The executable folder points at a fresh temporary folder (with "log/")
// for the life of the object; printer text is GBK.
class AppFolder {
public:
    explicit AppFolder(const std::string& subfolder = {}) {
        m_path = m_dir.path() + subfolder;
        ::mkdir(m_path.c_str(), 0700);
        ::mkdir((m_path + "log").c_str(), 0700);
        setExecutableFolder(m_path);
        setPrinterCodePage("GBK");
    }
    ~AppFolder() { setExecutableFolder(""); }
    const std::string& path() const { return m_path; }

    // Today's software log as UTF-8 (empty when nothing was logged).
    std::string softwareLog() const {
        const std::string bytes =
            readFile(logFilePath(m_path + "log/", LogKind::Software, LogTime::now()));
        std::u16string text;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            text += char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8));
        return toUtf8(text);
    }

private:
    TempDir m_dir;
    std::string m_path;
};

inline const std::string kFrameStart = "\x1B\x40\x1C\x26";
inline const std::string kFrameEnd = "\n\n\n\x1B\x69";

// The single copy a print job would write for `templateText`.
inline std::string encodeJob(const std::u16string& templateText, int32_t paper = 58) {
    ReceiptPrinter printer;
    std::vector<std::string> copies;
    EXPECT_TRUE(encodeJobCopies(printer, paper, 1, templateText, copies));
    return copies.empty() ? std::string() : copies[0];
}

// The bytes between the receipt frame's start and end.
inline std::string body(const std::string& receipt) {
    if (receipt.size() < kFrameStart.size() + kFrameEnd.size() ||
        receipt.compare(0, kFrameStart.size(), kFrameStart) != 0 ||
        receipt.compare(receipt.size() - kFrameEnd.size(), kFrameEnd.size(), kFrameEnd) != 0) {
        ADD_FAILURE() << "not a framed receipt: " << hex(receipt);
        return {};
    }
    return receipt.substr(kFrameStart.size(),
                          receipt.size() - kFrameStart.size() - kFrameEnd.size());
}

// What the paper shows: the bytes without the ESC !, FS !, ESC a and tab
// commands (a tab prints as "\t").
inline std::string printed(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if ((c == '\x1B' || c == '\x1C') && i + 2 < bytes.size() &&
            (bytes[i + 1] == '\x21' || bytes[i + 1] == '\x61')) {
            i += 2;
        } else if (c == '\x1B' && i + 3 < bytes.size() && bytes[i + 1] == '\x44') {
            i += 3;
        } else if (c == '\x09') {
            out += '\t';
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace marvix::test
