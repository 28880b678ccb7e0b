/*
 * Decides from strings alone where a download lands, whether its name marks an upgrade package,
 * what the save dialog offers and whether its starter is trusted. The target path is built through
 * safeDownloadName(), and the filter from saveDialogFilter() later supplies the extension
 * withDefaultExtension() appends.
 */
#include "browser/download_rules.h"

namespace marvix {

std::string safeDownloadName(std::string_view suggestedName) {
    std::string name(suggestedName);
    for (char& c : name) {
        // Unsigned, because where char is signed the bytes of non-ASCII UTF-8 letters would be
        // negative and pass for control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f)
            c = '_';
    }
    if (name.empty() || name == "." || name == "..")
        return "download";
    return name;
}

std::string downloadTargetPath(const std::string& downloadsFolder, std::string_view suggestedName) {
    if (downloadsFolder.empty())
        return {};
    return downloadsFolder + safeDownloadName(suggestedName);
}

bool isUpgradePackageName(std::string_view suggestedName) {
    auto endsWith = [&](std::string_view end) {
        return suggestedName.size() >= end.size() &&
               suggestedName.substr(suggestedName.size() - end.size()) == end;
    };
    return suggestedName.find(".exe") != std::string_view::npos || endsWith(".deb") ||
           endsWith(".run");
}

SaveDialogFilter saveDialogFilter(std::string_view name) {
    SaveDialogFilter filter;
    const size_t dot = name.rfind('.');
    // "report.pdf" gives ".pdf" and the default "pdf"; "README" gives "README" for both.
    filter.extension = std::string(dot == std::string_view::npos ? name : name.substr(dot));
    filter.defaultExtension =
        dot == std::string_view::npos ? filter.extension : filter.extension.substr(1);
    if (name.find(".xl") != std::string_view::npos) {
        filter.name = "Microsft Excel 工作表(*.xls)";
        filter.pattern = "*.xls";
    } else {
        filter.name = "(*" + filter.extension + ")";
        filter.pattern = "*" + filter.extension;
    }
    return filter;
}

std::string withDefaultExtension(const std::string& chosenPath, const SaveDialogFilter& filter) {
    const size_t slash = chosenPath.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // The search starts after the last slash, so dots in folder names do not count:
    // "/home/a.b/report" with "pdf" becomes "/home/a.b/report.pdf". A path ending in a slash has
    // no name to extend and comes back unchanged.
    if (filter.defaultExtension.empty() || chosenPath.size() == nameStart ||
        chosenPath.find('.', nameStart) != std::string::npos)
        return chosenPath;
    return chosenPath + "." + filter.defaultExtension;
}

bool downloadStartedByTrustedDocument(const OriginTrust& trust, std::string_view asked,
                                      std::string_view referer, std::string_view fetchSite) {
    const std::optional<WebOrigin> download = parseWebOrigin(asked);
    if (!download || !trust.trusts(*download))
        return false;
    if (referer.empty())
        return fetchSite == "same-origin";
    const std::optional<WebOrigin> starter = parseWebOrigin(referer);
    if (!starter || !trust.trusts(*starter))
        return false;
    // A starter on another trusted origin passes whatever fetchSite says; on the download's own
    // origin, "cross-site" is refused while a missing header is accepted.
    return !(*starter == *download) || fetchSite.empty() || fetchSite == "same-origin";
}

} // namespace marvix
