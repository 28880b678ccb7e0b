// The dlopen loader with two small test modules.
#include "callerid/caller_id.h"
#include "callerid/landline_capture.h"
#include "callerid/vendor_module.h"
#include "common/paths.h"
#include "common/text.h"
#include "mailbox/messages.h"
#include "tests/callerid/callerid_support.h"
#include "tests/support/host_recorder.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

namespace marvix {
namespace {

const std::u16string kOpenFailed =
    u"打开设备失败,请检查设备是否已经插入并安装了驱动,并且没有其它程序已经打开设备,错误代码：";

TEST(VendorModule, CallsFromTheModuleReachTheHost) {
    auto box = loadVendorModule(TEST_BOX_MODULE);
    test::HostRecorder host;
    test::MessageBoxRecorder boxes;
    LandlineCapture capture(*box, host, boxes);
    ASSERT_TRUE(capture.onStartRequest());

    // The same path gives the same loaded module, whose hook rings the box.
    void* module = dlopen(TEST_BOX_MODULE, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD never loads anything: a non-null handle proves the module is already in the
    // process. It also adds a reference, which dlclose gives back.
    ASSERT_NE(module, nullptr);
    auto ring = reinterpret_cast<int32_t (*)(const char*)>(dlsym(module, "test_box_ring"));
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring("+86 139-0000-1111"), 1);
    EXPECT_EQ(host.messages(), (std::vector<test::HostMessage>{{MSG_INCOMING_CALL, 0, 3, false}}));
    // The country prefix, space and dashes are stripped, so "+86 139-0000-1111" is kept as
    // 13900001111.
    EXPECT_EQ(capture.number(0), "13900001111");

    capture.onStopRequest();
    // The hook returns 0 once the box is closed or its callback cleared. Calling it is still valid
    // because module holds a reference until dlclose.
    EXPECT_EQ(ring("123"), 0);
    dlclose(module);
    EXPECT_TRUE(boxes.texts().empty());
}

TEST(VendorModule, AModuleThatWasDrivenStaysLoadedAfterItsBoxIsGone) {
    {
        auto box = loadVendorModule(TEST_BOX_MODULE);
        test::HostRecorder host;
        test::MessageBoxRecorder boxes;
        LandlineCapture capture(*box, host, boxes);
        ASSERT_TRUE(capture.onStartRequest());
    }
    // The maker's code may still run (its thread, our callback): it must
    // still be there after the box object went.
    void* module = dlopen(TEST_BOX_MODULE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    dlclose(module);
}

TEST(VendorModule, MissingModuleOrEntryPointShowsTheOpenFailure) {
    test::TempDir dir;
    struct Case {
        std::string choice;
        int code;
    } cases[] = {
        {"module:" + dir.file("nothing.so"), kLandlineModuleMissing},
        {"module:", kLandlineModuleMissing},
        {std::string("module:") + TEST_BOX_MODULE_INCOMPLETE, kLandlineEntryPointMissing},
        {"", kLandlineModuleMissing}, // nothing set in service.ini
        {"usb:whatever", kLandlineModuleMissing},
    };
    // The fresh folder has no service.ini, so an empty choice finds no setting. The executable
    // folder is process-wide state, which is why it is reset at the end.
    setExecutableFolder(dir.path());
    for (const auto& c : cases) {
        // A bad choice still yields a box; the failure appears only when capture starts, as one
        // message box with the code after the fixed text.
        auto box = makeLandlineBox(c.choice);
        test::HostRecorder host;
        test::MessageBoxRecorder boxes;
        LandlineCapture capture(*box, host, boxes);
        EXPECT_FALSE(capture.onStartRequest()) << c.choice;
        EXPECT_EQ(boxes.texts(),
                  (std::vector<std::u16string>{kOpenFailed + toUtf16(std::to_string(c.code))}))
            << c.choice;
    }
    setExecutableFolder("");
}

TEST(VendorModule, RelativePathIsTakenFromTheExecutableFolder) {
    std::string full = TEST_BOX_MODULE;
    // Cuts after the last slash: "/build/box.so" gives the folder "/build/" and the relative name
    // "box.so".
    size_t slash = full.rfind('/');
    setExecutableFolder(full.substr(0, slash + 1));
    test::TempDir elsewhere;
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    // From an unrelated working directory, a path resolved against the current directory would not
    // find the module.
    ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
    auto box = loadVendorModule(full.substr(slash + 1));
    ASSERT_EQ(chdir(previous), 0);
    setExecutableFolder("");
    EXPECT_GE(box->open(0, 0, 0), 1);
    box->close(0, 0);
}

TEST(VendorModule, SettingsAndSwitchChooseTheBox) {
    test::TempDir dir;
    setExecutableFolder(dir.path());
    test::writeFile(dir.file("service.ini"),
                    std::string("[CallerId]\nlandline=module:") + TEST_BOX_MODULE + "\n");
    // An empty choice falls back to the landline entry in service.ini.
    auto fromSettings = makeLandlineBox("");
    EXPECT_GE(fromSettings->open(0, 0, 0), 1);
    fromSettings->close(0, 0);

    std::string socket = dir.file("sim.sock");
    std::string arg = "--landline=sim:" + socket;
    // argv points into arg, so arg must outlive it; arg.data() supplies the writable characters
    // that char* calls for.
    char* argv[] = {const_cast<char*>("marvixshop"), arg.data()};
    EXPECT_EQ(landlineSwitch(2, argv), "sim:" + socket);
    // With a count of 1 only the program name is in view, so the switch in argv[1] is ignored.
    EXPECT_EQ(landlineSwitch(1, argv), "");
    auto sim = makeLandlineBox(landlineSwitch(2, argv));
    // An ok from the control socket shows that the sim: choice created a box listening at that
    // path.
    EXPECT_EQ(test::boxControl(socket, "plug"), "ok");
    setExecutableFolder("");
}

} // namespace
} // namespace marvix
