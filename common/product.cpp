/*
 * Builds the window titles and the version line from the constants in product.h, converting to
 * UTF-8 only for the version line.
 */
#include "common/product.h"

#include "common/text.h"

namespace marvix {

std::u16string hostWindowTitle() {
    // Fill "%s (版本%s)" with the title and the version, in that order.
    std::u16string out;
    std::u16string_view format = kHostTitleFormat;
    const std::u16string_view args[] = {kProductTitle, kProductVersion};
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        // A "%" that ends the format, or a third "%s", is copied as it stands, so args[2] is not
        // read.
        if (format[i] == u'%' && i + 1 < format.size() && format[i + 1] == u's' && next < 2) {
            out += args[next++];
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

std::u16string popupWindowTitle() {
    return kProductTitle;
}

std::string versionLine(const std::string& program) {
    return program + " " + toUtf8(kProductVersion) + " (" + toUtf8(kProductTitle) + ")\n";
}

} // namespace marvix
