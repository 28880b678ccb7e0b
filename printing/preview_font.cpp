// The receipt preview's font: fontconfig finds a CJK face, FreeType draws its
// glyphs as one-bit dots, the way a thermal printer's character generator
// would.
#include "printing/receipt_preview.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>

namespace marvix {

namespace {

struct Match {
    std::string file;
    int index = 0;
    std::string family;
};

// The best face for `pattern` that has Chinese characters; empty when none.
Match findFace(const char* pattern) {
    Match match;
    FcPattern* query = FcNameParse(reinterpret_cast<const FcChar8*>(pattern));
    if (!query)
        return match;
    FcConfigSubstitute(nullptr, query, FcMatchPattern);
    FcDefaultSubstitute(query);
    FcResult result = FcResultNoMatch;
    FcPattern* found = FcFontMatch(nullptr, query, &result);
    FcPatternDestroy(query);
    if (!found)
        return match;
    FcChar8* file = nullptr;
    FcChar8* family = nullptr;
    FcCharSet* chars = nullptr;
    int index = 0;
    // 一 (U+4E00): a face without it would draw every Chinese character as a box.
    if (FcPatternGetString(found, FC_FILE, 0, &file) == FcResultMatch &&
        FcPatternGetCharSet(found, FC_CHARSET, 0, &chars) == FcResultMatch &&
        FcCharSetHasChar(chars, 0x4E00)) {
        match.file = reinterpret_cast<const char*>(file);
        if (FcPatternGetInteger(found, FC_INDEX, 0, &index) == FcResultMatch)
            match.index = index;
        if (FcPatternGetString(found, FC_FAMILY, 0, &family) == FcResultMatch)
            match.family = reinterpret_cast<const char*>(family);
    }
    FcPatternDestroy(found);
    return match;
}

PreviewGlyph hollowBox(int width, int height) {
    PreviewGlyph g;
    g.width = width;
    g.height = height;
    g.missing = true;
    g.dots.assign(size_t(width) * size_t(height), 0);
    const int left = 2, right = width - 3, top = 4, bottom = height - 3;
    for (int x = left; x <= right; ++x) {
        g.dots[size_t(top) * size_t(width) + size_t(x)] = 1;
        g.dots[size_t(bottom) * size_t(width) + size_t(x)] = 1;
    }
    for (int y = top; y <= bottom; ++y) {
        g.dots[size_t(y) * size_t(width) + size_t(left)] = 1;
        g.dots[size_t(y) * size_t(width) + size_t(right)] = 1;
    }
    return g;
}

} // namespace

std::shared_ptr<PreviewFont> PreviewFont::system() {
    static const std::shared_ptr<PreviewFont> font = [] {
        Match match;
        if (FcInit()) {
            for (const char* pattern :
                 {"monospace:lang=zh-cn", "sans-serif:lang=zh-cn", ":lang=zh-cn", ":lang=zh-tw"}) {
                match = findFace(pattern);
                if (!match.file.empty())
                    break;
            }
        }
        std::shared_ptr<PreviewFont> made = load(match.file, match.index);
        if (made->usable() && !match.family.empty())
            made->m_description = match.family + " (" + match.file + ")";
        return made;
    }();
    return font;
}

std::shared_ptr<PreviewFont> PreviewFont::fromFile(const std::string& path) {
    return load(path, 0);
}

std::shared_ptr<PreviewFont> PreviewFont::load(const std::string& path, int index) {
    std::shared_ptr<PreviewFont> font(new PreviewFont);
    if (path.empty())
        return font;
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        return font;
    font->m_library = library;
    // A collection holds several faces (the monospaced one of a CJK family is
    // often the second); fontconfig's index says which.
    FT_Face face = nullptr;
    if (FT_New_Face(library, path.c_str(), index, &face) != 0)
        return font;
    font->m_face = face;
    font->m_description =
        std::string(face->family_name ? face->family_name : "?") + " (" + path + ")";
    return font;
}

PreviewFont::~PreviewFont() {
    if (m_face)
        FT_Done_Face(static_cast<FT_Face>(m_face));
    if (m_library)
        FT_Done_FreeType(static_cast<FT_Library>(m_library));
}

PreviewGlyph PreviewFont::glyph(char32_t codepoint, int width, int height) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto* face = static_cast<FT_Face>(m_face);
    if (!face || FT_Get_Char_Index(face, codepoint) == 0)
        return hollowBox(width, height);
    // The em fills the cell's height; a printer's 24-dot font leaves a dot
    // or two free above and below, so the em is a little smaller.
    const int em = std::max(8, height - 2);
    if (FT_Set_Pixel_Sizes(face, 0, FT_UInt(em)) != 0 ||
        FT_Load_Char(face, codepoint, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0)
        return hollowBox(width, height);
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    PreviewGlyph g;
    g.width = width;
    g.height = height;
    g.dots.assign(size_t(width) * size_t(height), 0);
    const int ascender = int(face->size->metrics.ascender >> 6);
    const int descender = int(-(face->size->metrics.descender >> 6));
    // The baseline sits so that ascender and descender share the cell.
    const int baseline =
        std::min(height - 1, 1 + (height - 2) * ascender / std::max(1, ascender + descender));
    const int advance = int(slot->advance.x >> 6);
    const int originX = (width - advance) / 2;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
        const int y = baseline - slot->bitmap_top + int(row);
        if (y < 0 || y >= height)
            continue;
        const unsigned char* line = bitmap.buffer + ptrdiff_t(row) * bitmap.pitch;
        for (unsigned column = 0; column < bitmap.width; ++column) {
            const int x = originX + slot->bitmap_left + int(column);
            if (x < 0 || x >= width)
                continue;
            const bool set = bitmap.pixel_mode == FT_PIXEL_MODE_MONO
                                 ? (line[column / 8] >> (7 - column % 8)) & 1
                                 : line[column] >= 128;
            if (set)
                g.dots[size_t(y) * size_t(width) + size_t(x)] = 1;
        }
    }
    return g;
}

} // namespace marvix
