// Catmull-Rom scaling as stb_image_resize does it, gathered per output pixel.
//
// stb computes its filter per input pixel when shrinking (each input pixel
// scatters into the few output pixels it touches, and each output pixel's
// weights are then scaled to sum to one) and per output pixel when
// enlarging. The weights below come from the same single-precision
// formulas in the same order; they are then gathered per output pixel, with
// the clamped edge pixels merged, so that the filtering itself is a plain
// weighted sum of a few neighbours, four channels at once.
#include "printing/image_resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marvix {

namespace {

// Four channels in one register where the compiler has vectors (SSE on x86).
typedef float Pixel __attribute__((vector_size(16)));

// More weights or ring rows than this and stb scales the picture instead.
constexpr size_t kMaxFloats = size_t(16) * 1024 * 1024;

float catmullRom(float x) {
    x = std::fabs(x);
    if (x < 1.0f)
        return 1 - x * x * (2.5f - 1.5f * x);
    if (x < 2.0f)
        return 2 - x * (4 + x * (0.5f * x - 2.5f));
    return 0.0f;
}

// For each output pixel, `count` weights for the input pixels from `first` on.
struct Taps {
    std::vector<int32_t> first;
    std::vector<int32_t> count;
    std::vector<float> weights; // `stride` per output pixel
    int32_t stride = 0;
};

int32_t clampIndex(int32_t n, int32_t size) {
    return n < 0 ? 0 : n >= size ? size - 1 : n;
}

// One raw contribution of stb's: input pixel `in` (not yet clamped) to
// output pixel `out` with `weight`.
struct Contribution {
    int32_t in;
    int32_t out;
    float weight;
};

bool gather(const std::vector<Contribution>& contributions, int32_t inSize, int32_t outSize,
            Taps& taps) {
    taps.first.assign(size_t(outSize), INT32_MAX);
    std::vector<int32_t> last(size_t(outSize), -1);
    for (const Contribution& c : contributions) {
        const int32_t in = clampIndex(c.in, inSize);
        taps.first[size_t(c.out)] = std::min(taps.first[size_t(c.out)], in);
        last[size_t(c.out)] = std::max(last[size_t(c.out)], in);
    }
    taps.count.resize(size_t(outSize));
    int32_t stride = 1;
    for (int32_t i = 0; i < outSize; ++i) {
        if (last[size_t(i)] < 0) { // no contribution at all: cannot happen for cubic filters
            taps.first[size_t(i)] = 0;
            last[size_t(i)] = 0;
        }
        taps.count[size_t(i)] = last[size_t(i)] - taps.first[size_t(i)] + 1;
        stride = std::max(stride, taps.count[size_t(i)]);
    }
    if (size_t(stride) * size_t(outSize) > kMaxFloats)
        return false;
    taps.stride = stride;
    taps.weights.assign(size_t(stride) * size_t(outSize), 0.0f);
    for (const Contribution& c : contributions) {
        const int32_t in = clampIndex(c.in, inSize);
        taps.weights[size_t(c.out) * size_t(stride) + size_t(in - taps.first[size_t(c.out)])] +=
            c.weight;
    }
    return true;
}

bool computeTaps(int32_t inSize, int32_t outSize, Taps& taps) {
    const float scale = float(outSize) / float(inSize);
    std::vector<Contribution> contributions;
    if (scale > 1) {
        // Enlarging: the input pixels under each output pixel, weights
        // scaled to sum to one.
        const float radius = 2.0f * scale;
        std::vector<float> c;
        for (int32_t n = 0; n < outSize; ++n) {
            const float center = float(n) + 0.5f;
            const float lower = (center - radius) / scale;
            const float upper = (center + radius) / scale;
            const float inCenter = center / scale;
            int32_t first = int32_t(std::floor(lower + 0.5));
            const int32_t lastIn = int32_t(std::floor(upper - 0.5));
            c.clear();
            float total = 0;
            for (int32_t i = 0; i <= lastIn - first; ++i) {
                const float w = catmullRom(inCenter - (float(i + first) + 0.5f));
                if (i == 0 && !w) { // a leading zero weight is dropped
                    ++first;
                    --i;
                    continue;
                }
                c.push_back(w);
                total += w;
            }
            const float normal = 1 / total;
            for (size_t i = 0; i < c.size(); ++i)
                contributions.push_back({first + int32_t(i), n, c[i] * normal});
        }
        return gather(contributions, inSize, outSize, taps);
    }
    // Shrinking (or the same size): each input pixel, the picture's edge
    // pixels repeated beyond it, spreads into the output pixels near it;
    // then each output pixel's weights are scaled to sum to one.
    const int32_t margin = int32_t(std::ceil(2.0f * 2 / scale)) / 2;
    const float radius = 2.0f / scale;
    std::vector<float> totals(size_t(outSize), 0.0f);
    for (int32_t n = -margin; n < inSize + margin; ++n) {
        const float center = float(n) + 0.5f;
        const float lower = (center - radius) * scale;
        const float upper = (center + radius) * scale;
        const float outCenter = center * scale;
        const int32_t first = int32_t(std::floor(lower + 0.5));
        const int32_t lastOut = int32_t(std::floor(upper - 0.5));
        for (int32_t i = first; i <= lastOut; ++i) {
            const float w = catmullRom((float(i) + 0.5f) - outCenter) * scale;
            if (i < 0 || i >= outSize)
                continue;
            contributions.push_back({n, i, w});
            totals[size_t(i)] += w;
        }
    }
    for (Contribution& c : contributions)
        c.weight *= 1 / totals[size_t(c.out)];
    return gather(contributions, inSize, outSize, taps);
}

// Input values as stb reads them: v / 255, colours multiplied by alpha, the
// alpha nudged by a tiny epsilon so that a transparent pixel keeps its colour.
struct Premultiplier {
    float byValue[256];
    Premultiplier() {
        for (int v = 0; v < 256; ++v)
            byValue[v] = float(v) / 255.0f;
    }
    void row(const uint8_t* in, int32_t width, Pixel* out) const {
        constexpr float kEpsilon = 1.0f / (1 << 20) / (1 << 20) / (1 << 20) / (1 << 20);
        int32_t x = 0;
#if defined(__SSE2__)
        // Four channels at once; v * (1 / 255) may differ from v / 255 in the
        // last bit, far below what reaches a byte of the result.
        const __m128 inverse = _mm_set1_ps(1.0f / 255.0f);
        const __m128 epsilon = _mm_setr_ps(0, 0, 0, kEpsilon);
        const __m128 colours = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
        const __m128 one = _mm_setr_ps(0, 0, 0, 1.0f);
        const __m128i zero = _mm_setzero_si128();
        for (; x < width; ++x, in += 4) {
            int32_t bytes;
            std::memcpy(&bytes, in, 4);
            const __m128i wide =
                _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero);
            const __m128 v = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(wide), inverse), epsilon);
            const __m128 alpha = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3));
            const __m128 by = _mm_or_ps(_mm_and_ps(alpha, colours), one);
            _mm_storeu_ps(reinterpret_cast<float*>(out + x), _mm_mul_ps(v, by));
        }
#endif
        for (; x < width; ++x, in += 4) {
            const float alpha = byValue[in[3]] + kEpsilon;
            out[x] = Pixel{byValue[in[0]] * alpha, byValue[in[1]] * alpha, byValue[in[2]] * alpha,
                           alpha};
        }
    }
};

// The weights across as whole vectors (each weight in all four lanes), so
// that a tap is one multiply and one add.
std::vector<Pixel> spread(const Taps& taps) {
    std::vector<Pixel> weights(taps.weights.size());
    for (size_t i = 0; i < weights.size(); ++i)
        weights[i] = Pixel{taps.weights[i], taps.weights[i], taps.weights[i], taps.weights[i]};
    return weights;
}

void horizontal(const Pixel* in, const Taps& taps, const Pixel* weights, int32_t outWidth,
                Pixel* out) {
    for (int32_t x = 0; x < outWidth; ++x) {
        const Pixel* w = weights + size_t(x) * size_t(taps.stride);
        const Pixel* p = in + taps.first[size_t(x)];
        const int32_t count = taps.count[size_t(x)];
        // Two sums, so that each add need not wait for the one before.
        Pixel even = {0, 0, 0, 0}, odd = {0, 0, 0, 0};
        int32_t k = 0;
        for (; k + 2 <= count; k += 2) {
            even += p[k] * w[k];
            odd += p[k + 1] * w[k + 1];
        }
        if (k < count)
            even += p[k] * w[k];
        out[x] = even + odd;
    }
}

uint8_t toByte(float v) {
    v = v < 0 ? 0 : v > 1 ? 1 : v;
    return uint8_t(int(v * 255.0f + 0.5f));
}

// Colours divided by alpha again, then rounded to bytes.
void encodeRow(const Pixel* in, int32_t width, uint8_t* out) {
    for (int32_t x = 0; x < width; ++x, out += 4) {
        Pixel p = in[x];
        const float alpha = p[3];
        const float reciprocal = alpha ? 1.0f / alpha : 0;
        out[0] = toByte(p[0] * reciprocal);
        out[1] = toByte(p[1] * reciprocal);
        out[2] = toByte(p[2] * reciprocal);
        out[3] = toByte(alpha);
    }
}

} // namespace

bool resizeCatmullRom(const Bitmap& source, Bitmap& target) {
    const int32_t inW = source.width, inH = source.height;
    const int32_t outW = target.width, outH = target.height;
    if (inW <= 0 || inH <= 0 || outW <= 0 || outH <= 0)
        return false;
    if (inW == outW && inH == outH) {
        // The filter of stb at scale one is the identity, and a colour
        // weighted by its alpha and divided by it again comes back as it was.
        target.pixels = source.pixels;
        return true;
    }
    Taps across, down;
    if (!computeTaps(inW, outW, across) || !computeTaps(inH, outH, down))
        return false;
    int32_t window = 1;
    for (int32_t y = 0; y < outH; ++y)
        window = std::max(window, down.count[size_t(y)]);
    if (size_t(window) * size_t(outW) * 4 > kMaxFloats)
        return false;

    // Rows scaled across, in a ring of `window` rows: the rows one output
    // row needs never reach further back than that.
    std::vector<Pixel> ring(size_t(window) * size_t(outW));
    std::vector<Pixel> premultiplied(static_cast<size_t>(inW));
    const std::vector<Pixel> acrossWeights = spread(across);
    std::vector<Pixel> sums(static_cast<size_t>(outW));
    const Premultiplier premultiplier;
    int32_t made = 0; // input rows scaled across so far
    for (int32_t y = 0; y < outH; ++y) {
        const int32_t first = down.first[size_t(y)], count = down.count[size_t(y)];
        for (; made < first + count; ++made) {
            Pixel* scaled = &ring[size_t(made % window) * size_t(outW)];
            // The same width needs no filter across (its weights are 0, 1, 0).
            if (inW == outW) {
                premultiplier.row(source.row(made), inW, scaled);
            } else {
                premultiplier.row(source.row(made), inW, premultiplied.data());
                horizontal(premultiplied.data(), across, acrossWeights.data(), outW, scaled);
            }
        }
        const float* w = &down.weights[size_t(y) * size_t(down.stride)];
        std::fill(sums.begin(), sums.end(), Pixel{0, 0, 0, 0});
        for (int32_t k = 0; k < count; ++k) {
            const Pixel* row = &ring[size_t((first + k) % window) * size_t(outW)];
            const float weight = w[k];
            for (int32_t x = 0; x < outW; ++x)
                sums[size_t(x)] += row[x] * weight;
        }
        encodeRow(sums.data(), outW, target.row(y));
    }
    return true;
}

} // namespace marvix
