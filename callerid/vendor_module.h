// A caller-ID box served by a module of the box's maker (or an adapter around
// its library), loaded with dlopen. The module exports the six functions named
// in landline_module_abi.h.
//
// When the module cannot be loaded or lacks an entry point, the box returned
// stands in for it: its open fails and its last error is one of the codes
// below, so that starting capture shows the usual failure message with that
// code. The loader's own error text goes to the software log.
#pragma once

#include "callerid/landline_box.h"

#include <memory>
#include <string>

namespace marvix {

// Last-error codes of a box that could not be loaded.
inline constexpr int32_t kLandlineModuleMissing = -1;     // no module, or dlopen failed
inline constexpr int32_t kLandlineEntryPointMissing = -2; // an entry point is missing

// Loads the module at `path`. A relative path is taken from moduleFolder()
// (the program's folder, or the --app-dir folder), never from the current
// directory. Any thread; the module's own
// initialisation runs on the caller's thread.
std::unique_ptr<LandlineBox> loadVendorModule(const std::string& path);

// A box that is never there: open fails and the last error is `code`.
std::unique_ptr<LandlineBox> makeUnavailableBox(int32_t code);

} // namespace marvix
