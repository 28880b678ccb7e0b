// The options the commands of marvixshop-receipt share, read the same way by
// each: a command names the options it takes, and any other, a bad value or a
// missing one is reported with its name and the command's help pointer.
#pragma once

#include "tools/arguments.h"

#include <string>
#include <vector>

namespace marvix::tools {

// Exit statuses (sysexits).
inline constexpr int kNoInput = 66;
inline constexpr int kSoftware = 70;
inline constexpr int kCannotCreate = 73;
inline constexpr int kIoError = 74;

struct ReceiptOptions {
    int paper = 58;
    int copies = 1;
    std::string device;
    std::string sysfs = "/sys";
    std::string dev = "/dev";
    bool watch = false;
    std::string bytesFile;
    std::string output;
    long timeoutMs = 0; // 0: the [Printing] setting
    bool status = false;
    std::vector<std::string> files;
};

enum ReceiptOption : unsigned {
    kPaperOption = 1,      // --paper 58|76|80
    kCopiesOption = 2,     // --copies N
    kDeviceOption = 4,     // --device PATH|tcp://HOST[:PORT]
    kAppDirOption = 8,     // --app-dir DIR
    kDiscoveryOption = 16, // --sysfs DIR --dev DIR
    kWatchOption = 32,     // --watch
    kBytesOption = 64,     // --bytes FILE
    kOutputOption = 128,   // -o / --output FILE
    kTimeoutOption = 256,  // --timeout MS
    kCutOption = 512,      // --cut esc-i|gs-v|gs-v-full|none
    kStatusOption = 1024,  // --status
};

// Reads the options `accepted` and at most `maxFiles` other arguments into
// `options`; --app-dir and --cut take effect at once (--cut replaces
// [Printing] cut for this process). False after a message.
bool readReceiptOptions(Arguments& args, unsigned accepted, size_t maxFiles,
                        ReceiptOptions& options);

// A template file (UTF-8, a byte-order mark dropped; "-" is standard input).
// False with the system's reason.
bool readTemplateFile(const std::string& path, std::u16string& text, std::string& reason);
// Any file's bytes; "-" is standard input.
bool readWholeFile(const std::string& path, std::string& bytes, std::string& reason);

} // namespace marvix::tools
