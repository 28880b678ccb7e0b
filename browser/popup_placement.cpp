#include "browser/popup_placement.h"

#include "common/text.h"

#include <climits>
#include <cstdint>
#include <vector>

namespace marvix {

namespace {

bool isCSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// Reads a field the way strtol(text, nullptr, 10) reads it on the platform
// the naming rule comes from, where long has 32 bits: out-of-range values
// stop at LONG_MIN / LONG_MAX of that width.
int readField(std::u16string_view field) {
    size_t i = 0;
    while (i < field.size() && isCSpace(field[i]))
        ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == u'+' || field[i] == u'-')) {
        negative = field[i] == u'-';
        ++i;
    }
    int64_t value = 0;
    const int64_t limit = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
    for (; i < field.size() && field[i] >= u'0' && field[i] <= u'9'; ++i) {
        value = value * 10 + (field[i] - u'0');
        if (value > limit)
            value = limit; // keep reading the digits, as strtol does
    }
    return static_cast<int>(negative ? -value : value);
}

bool equalsNoIgnoringCase(std::u16string_view field) {
    return field.size() == 2 && (field[0] == u'n' || field[0] == u'N') &&
           (field[1] == u'o' || field[1] == u'O');
}

} // namespace

WindowRect defaultPopupClientArea(const WindowRect& workArea) {
    // The percentages of a monitor of a few thousand pixels stay far from
    // int's range; 64-bit arithmetic keeps a nonsense rectangle harmless too.
    auto percent = [](int value, int p) {
        return static_cast<int>(static_cast<int64_t>(value) * p / 100);
    };
    WindowRect rect;
    rect.x = workArea.x + percent(workArea.width, 20);
    rect.y = workArea.y + percent(workArea.height, 20);
    rect.width = percent(workArea.width, 60);
    rect.height = percent(workArea.height, 60);
    return rect;
}

PopupPlacement popupPlacement(std::u16string_view name, const WindowRect& workArea) {
    std::vector<size_t> underscores;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == u'_')
            underscores.push_back(i);
    }

    PopupPlacement placement;
    if (underscores.size() != 4 && underscores.size() != 5) {
        placement.clientArea = defaultPopupClientArea(workArea);
        return placement;
    }

    // Field k runs from after underscore k-1 to underscore k; the fifth
    // field ends at the fifth underscore, or at the end of the name.
    auto field = [&](size_t k) {
        size_t begin = k == 0 ? 0 : underscores[k - 1] + 1;
        size_t end = k < underscores.size() ? underscores[k] : name.size();
        return name.substr(begin, end - begin);
    };
    placement.borderless = equalsNoIgnoringCase(field(0));
    placement.clientArea.x = readField(field(1));
    placement.clientArea.y = readField(field(2));
    placement.clientArea.width = readField(field(3));
    placement.clientArea.height = readField(field(4));
    return placement;
}

PopupPlacement popupPlacement(std::string_view utf8Name, const WindowRect& workArea) {
    return popupPlacement(toUtf16(utf8Name), workArea);
}

} // namespace marvix
