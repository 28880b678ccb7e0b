// What a price scale (or anything plugged in as one) sends: the input is cut
// into reads of two frames' length, as the reader takes them from the port,
// and each read is decoded. The page's port argument is checked as well.
#include "devices/scale_reader.h"
#include "fuzz/fuzz_support.h"

#include <cstring>

using namespace marvix;

namespace {

// Decoded texts are made of one frame's digit fields: never longer than the
// frame itself.
constexpr size_t kFrameBytes = kScaleReadSize / 2;

void checkRead(const uint8_t* data) {
    ScaleBuffer buffer;
    std::memcpy(buffer.data(), data, buffer.size());
    const ScaleFrameTexts before{"w", "p", "t"};
    ScaleFrameTexts texts = before;
    if (!ParseScaleFrame(buffer, texts)) {
        if (texts.weight != before.weight || texts.price != before.price ||
            texts.total != before.total)
            fuzz::fail("a rejected frame changed the texts");
        return;
    }
    if (texts.weight.size() > kFrameBytes || texts.price.size() > kFrameBytes ||
        texts.total.size() > kFrameBytes)
        fuzz::fail("a frame decoded to more text than it holds");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t offset = 0; offset + kScaleReadSize <= size; offset += kScaleReadSize)
        checkRead(data + offset);
    std::u16string port;
    for (size_t i = 0; i + 1 < size && i < 64; i += 2)
        port.push_back(char16_t(data[i] | data[i + 1] << 8));
    (void)IsScalePortName(port);
    return 0;
}
