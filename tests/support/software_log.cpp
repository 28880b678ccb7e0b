/*
 * Reads today's log file whole and turns its UTF-16 text into UTF-8.
 */
#include "tests/support/software_log.h"

#include "common/logging.h"
#include "common/text.h"
#include "tests/support/temp_dir.h"

namespace marvix::test {

std::string softwareLog(const std::string& logFolder) {
    const std::string bytes = readFile(logFilePath(logFolder, LogKind::Software, LogTime::now()));
    std::u16string text;
    // Skips the two-byte mark and takes the low byte first: 0F 5C gives U+5C0F.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                      static_cast<unsigned char>(bytes[i + 1]) << 8);
    return toUtf8(text);
}

} // namespace marvix::test
