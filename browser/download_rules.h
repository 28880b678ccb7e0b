// Decisions about a download before it starts: where it goes, whether it is
// an upgrade package (saved without asking; the upgrade code takes over),
// and what the save dialog offers otherwise. All names and paths are UTF-8,
// as WebKit and GTK give them. Pure functions; any thread.
#pragma once

#include "common/origin_trust.h"

#include <string>
#include <string_view>

namespace marvix {

// The suggested file name comes from the server (Content-Disposition or the
// URL), so it is outside input: it must not reach outside the downloads
// folder. Every '/' and '\' and every control character (below U+0020, and
// DEL) becomes '_'; a name that is then empty, "." or ".." becomes
// "download". Everything else (dots, spaces, non-ASCII letters) stays.
std::string safeDownloadName(std::string_view suggestedName);

// downloadsFolder + safeDownloadName(suggestedName). `downloadsFolder` ends
// with "/" (common/paths.h, downloadsFolder()); empty when it is empty (no
// downloads folder is known), and the download must then fail.
std::string downloadTargetPath(const std::string& downloadsFolder, std::string_view suggestedName);

// True when the download is an upgrade package: the name contains ".exe"
// anywhere (so "setup.exe.txt" is one), since the service's pages choose the
// names, or it ends in ".deb" or ".run", the names this platform's installers
// carry. Case-sensitive, as ".exe" always was. Whatever the name, the package
// only runs when its signature passes (upgrade/package_check.h).
bool isUpgradePackageName(std::string_view suggestedName);

// Whether the document that started a download (the navigation that turned
// into it) is of a trusted origin, as the download's request tells: WebKit
// puts the starting document's address in "Referer" (cut to its origin when
// it is of another origin than the download, left out under a no-referrer
// policy) and says in "Sec-Fetch-Site" how the starting document's own
// origin relates to the download's. `asked` is the download's address.
//   - With a Referer, its origin must be trusted, and a Referer of the
//     download's own origin must come with "same-origin" where Sec-Fetch-Site
//     is given: otherwise the document only had the address, not the origin
//     (a sandboxed frame's is opaque).
//   - Without one, "same-origin" alone says the starter shares the
//     download's (trusted) origin; anything else is nobody known.
// A frame of another site that makes a frame of the service's address
// starts a download whose Referer is its own.
bool downloadStartedByTrustedDocument(const OriginTrust& trust, std::string_view asked,
                                      std::string_view referer, std::string_view fetchSite);

// The save dialog's single filter and its default extension.
struct SaveDialogFilter {
    // The filter's name as shown: "Microsft Excel 工作表(*.xls)" (sic) when
    // the name contains ".xl" anywhere, else "(*" + extension + ")".
    std::string name;
    // The filter's glob: "*.xls", else "*" + extension.
    std::string pattern;
    // The name's extension: the text from its last dot (".xlsx"), the whole
    // name when it has no dot.
    std::string extension;
    // `extension` without its leading dot: appended after a dot to the
    // chosen file name when the user typed a name without any dot.
    std::string defaultExtension;
};

// The filter for the (already safe) suggested name.
SaveDialogFilter saveDialogFilter(std::string_view name);

// The chosen file name (a path from the save dialog) with the default
// extension appended when its last path component has no dot and the
// default extension is not empty.
std::string withDefaultExtension(const std::string& chosenPath, const SaveDialogFilter& filter);

} // namespace marvix
