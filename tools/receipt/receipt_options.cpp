/*
 * Turns a command line into a ReceiptOptions value and reads the files it names. The reader walks
 * the arguments once, tests each against the mask of options the command accepts, and stops with a
 * message at the first it cannot use. Most values are only stored, but --cut and --app-dir change
 * process-wide settings on the spot, so options have to be read before settings are loaded. The
 * file readers work apart from this: they hand the system's reason back and leave the message to
 * the caller.
 */
#include "tools/receipt/receipt_options.h"

#include "printing/receipt_printer.h"

#include "common/paths.h"
#include "printing/network_printer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace marvix::tools {

bool readReceiptOptions(Arguments& args, unsigned accepted, size_t maxFiles, ReceiptOptions& o) {
    // Asked first in each branch, so an option the command does not accept matches none of them
    // and ends at reject(), just like an unknown word.
    auto takes = [&](unsigned option) { return (accepted & option) != 0; };
    std::string text;
    long number = 0;
    while (args.next()) {
        if (takes(kPaperOption) && args.is("--paper")) {
            // The widths the client tells apart; it prints any other as 58.
            if (!args.value(text))
                return false;
            if (text != "58" && text != "76" && text != "80") {
                args.fail("--paper takes 58, 76 or 80 (millimetres), not '" + text + "'");
                return false;
            }
            // Cannot throw, as the text is one of the three accepted numbers by now.
            o.paper = std::stoi(text);
        } else if (takes(kCutOption) && args.is("--cut")) {
            if (!args.value(text))
                return false;
            const std::optional<CutCommand> cut = cutCommandFromWord(text);
            if (!cut) {
                args.fail("--cut takes esc-i, gs-v, gs-v-full or none, not '" + text + "'");
                return false;
            }
            setCutOverride(*cut);
        } else if (takes(kCopiesOption) && args.is("--copies")) {
            // Below 1 prints one copy, as in the client.
            if (!args.number(INT32_MIN, INT32_MAX, number, "a whole number of copies"))
                return false;
            o.copies = int(number);
        } else if (takes(kDeviceOption) && args.is("--device")) {
            if (!args.value(o.device))
                return false;
            // Only tcp addresses are checked here; a local path is taken as it is and shows its
            // faults when it is opened.
            if (isNetworkPrinter(o.device) && !parseNetworkPrinter(o.device)) {
                args.fail("--device '" + o.device +
                          "' is not a network printer address: tcp://HOST or tcp://HOST:PORT "
                          "(port 9100 when left out, an IPv6 address in brackets)");
                return false;
            }
        } else if (takes(kAppDirOption) && args.is("--app-dir")) {
            if (!args.value(text))
                return false;
            struct stat st {};
            if (::stat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                args.fail("--app-dir '" + text + "' is not a folder");
                return false;
            }
            setExecutableFolder(withTrailingSlash(text));
        } else if (takes(kDiscoveryOption) && (args.is("--sysfs") || args.is("--dev"))) {
            // Seven characters are compared, the length of --sysfs, so a joined form such as
            // --sysfs=/tmp/sys also selects sysfs; what is left is --dev.
            std::string& target = args.current().compare(0, 7, "--sysfs") == 0 ? o.sysfs : o.dev;
            if (!args.value(target))
                return false;
        } else if (takes(kStatusOption) && args.current() == "--status") {
            o.status = true;
        } else if (takes(kWatchOption) && args.current() == "--watch") {
            o.watch = true;
        } else if (takes(kBytesOption) && args.is("--bytes")) {
            if (!args.value(o.bytesFile))
                return false;
        } else if (takes(kOutputOption) && (args.is("-o") || args.is("--output"))) {
            if (!args.value(o.output))
                return false;
        } else if (takes(kTimeoutOption) && args.is("--timeout")) {
            if (!args.number(1, 60000, number, "milliseconds from 1 to 60000"))
                return false;
            o.timeoutMs = number;
        } else if (!args.isOption() && o.files.size() < maxFiles) {
            o.files.push_back(args.current());
        } else {
            args.reject();
            return false;
        }
    }
    return true;
}

// Appends to bytes without clearing it, so callers pass an empty string.
bool readWholeFile(const std::string& path, std::string& bytes, std::string& reason) {
    FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!file) {
        reason = std::strerror(errno);
        return false;
    }
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, n);
    // fread gives 0 both at the end and on an error, and only ferror tells them apart. What was
    // read before an error stays in bytes.
    const bool ok = !std::ferror(file);
    if (!ok)
        reason = std::strerror(errno);
    // Standard input belongs to the process and stays open.
    if (file != stdin)
        std::fclose(file);
    return ok;
}

bool readTemplateFile(const std::string& path, std::u16string& text, std::string& reason) {
    std::string bytes;
    if (!readWholeFile(path, bytes, reason))
        return false;
    // Compares at most three bytes, so an empty or shorter file simply does not match. EF BB BF 41
    // becomes 41; a mark left in would reach the template as a character.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        bytes.erase(0, 3);
    text = toUtf16(bytes);
    return true;
}

} // namespace marvix::tools
