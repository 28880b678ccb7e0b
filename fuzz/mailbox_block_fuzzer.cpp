// Copy-data blocks as a web process (or anything that reaches the mailbox)
// hands them to the host window: decoded and dispatched by the host window's
// procedure, with the subsystems behind it recorded instead of run.
//
// Input: byte 0 picks the kind (print request, open-url, or a tag and dwData
// from the next eight bytes), the rest is the block, exactly as long as the
// mailbox delivers it.
#include "browser/host_window_procedure.h"
#include "fuzz/fuzz_support.h"
#include "mailbox/copy_data.h"
#include "mailbox/messages.h"

#include <cstring>
#include <memory>

using namespace marvix;

namespace {

class RecordedServices : public HostServices {
public:
    std::vector<PrintRequest> prints;
    std::vector<std::u16string> addresses;

    std::optional<int32_t> queuePrint(const PrintRequest& request) override {
        prints.push_back(request);
        return std::nullopt;
    }
    void queueOpenDrawer() override {}
    std::u16string takeOrderNumber() override { return {}; }
    void startPhoneListener() override {}
    void stopPhoneListener() override {}
    void startLandlineCapture() override {}
    void stopLandlineCapture() override {}
    void landlineDeviceStep(uintptr_t) override {}
    std::string callerNumber(uintptr_t, intptr_t) override { return {}; }
    intptr_t openInOutsideBrowser(const std::u16string& address) override {
        // Never starts a browser: the address is only recorded.
        addresses.push_back(address);
        return 30;
    }
    void runUpgradePackage(const std::string&, std::function<void(const UpgradeRun&)> done,
                           std::function<void(int)>) override {
        // Never runs anything: an installer is refused as a bad package is.
        done({false, false, "not in the fuzzer"});
    }
};

bool samePrint(const PrintRequest& a, const PrintRequest& b) {
    return a.paperWidth == b.paperWidth && a.copies == b.copies && a.orderNumber == b.orderNumber &&
           a.templateText == b.templateText;
}

void checkPrintRequest(const uint8_t* data, size_t size) {
    std::optional<PrintRequest> request = decodePrintRequest(data, size);
    if (!request)
        return;
    if (request->orderNumber.size() > PrintRequestBlock::kOrderUnits)
        fuzz::fail("an order number longer than its field");
    if (2 * request->templateText.size() + PrintRequestBlock::kTemplateOffset + 2 > size)
        fuzz::fail("a template longer than the block");
    // What was read is what the block says: writing it again and reading
    // that gives the same request.
    const std::vector<uint8_t> again = encodePrintRequest(*request);
    std::optional<PrintRequest> reread = decodePrintRequest(again.data(), again.size());
    if (!reread || !samePrint(*request, *reread))
        fuzz::fail("a print request does not survive being written again");
}

void checkOpenUrl(const uint8_t* data, size_t size) {
    std::optional<std::u16string> address = decodeOpenUrl(data, size);
    if (!address)
        return;
    if (2 * address->size() + 2 > size)
        fuzz::fail("an address longer than the block");
    const std::vector<uint8_t> again = encodeOpenUrl(*address);
    if (decodeOpenUrl(again.data(), again.size()) != address)
        fuzz::fail("an address does not survive being written again");
}

uint32_t readLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchAsClientFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    CopyDataKind kind = COPYDATA_PRINT_REQUEST;
    if (selector % 3 == 1) {
        kind = COPYDATA_OPEN_URL;
    } else if (selector % 3 == 2) {
        if (size < 8)
            return 0;
        kind = CopyDataKind{readLe32(data), readLe32(data + 4)};
        data += 8;
        size -= 8;
    }
    // The block in a buffer of its own size, so that any read past its end
    // is one the address sanitizer sees.
    std::unique_ptr<uint8_t[]> block(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(block.get(), data, size);

    checkPrintRequest(block.get(), size);
    checkOpenUrl(block.get(), size);

    RecordedServices services;
    HostWindowProcedure procedure(services);
    procedure.setMessageLog("/dev/null");
    procedure.handleCopyData(kind.tag, kind.dwData, block.get(), size);
    if (services.prints.size() + services.addresses.size() > 1)
        fuzz::fail("one block did more than one thing");
    return 0;
}
