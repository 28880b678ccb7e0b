// The natives answered inside the web process, on the real system.
#include "bridge/local_natives.h"
#include "common/paths.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace marvix {
namespace {

using test::TempDir;
using test::writeFile;

// A fixed printer (the host's "--printer", else service.ini's [Printing]
// device) is what the page's printer question answers for: present while
// its device path exists.
TEST(LocalNatives, AFixedPrinterIsPresentWhileItsPathExists) {
    TempDir dir;
    writeFile(dir.file("printer.bin"), "");
    EXPECT_TRUE(makeLocalNatives(dir.file("printer.bin"))->anyPrinterPresent());
    EXPECT_FALSE(makeLocalNatives(dir.file("gone.bin"))->anyPrinterPresent());

    writeFile(dir.file("service.ini"), "[Printing]\ndevice=" + dir.file("printer.bin") + "\n");
    setExecutableFolder(dir.path());
    EXPECT_TRUE(makeLocalNatives()->anyPrinterPresent());
    EXPECT_FALSE(makeLocalNatives(dir.file("gone.bin"))->anyPrinterPresent())
        << "the switch wins over the setting";
    setExecutableFolder("");
}

} // namespace
} // namespace marvix
