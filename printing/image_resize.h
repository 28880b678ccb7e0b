// Scaling of receipt pictures: the Catmull-Rom cubic of stb_image_resize
// (edge clamp, colours weighted by alpha, linear values), computed the same
// way but separably with the weights of each output pixel gathered once,
// four channels at a time. The result stays within 1 of stb's in every
// channel of every pixel (tests/receipts/image_resize_test.cpp holds it to
// that); a dimension whose size does not change is copied, not filtered.
//
// Any thread; no shared state. Nothing throws except std::bad_alloc.
#pragma once

#include "printing/receipt_image.h"

namespace marvix {

// Scales `source` into `target`, whose width and height are set and whose
// pixels are allocated. False, leaving `target` untouched, for shapes whose
// filter windows would take more memory than scaling is worth (a picture
// thousands of times taller than wide); stb scales those.
bool resizeCatmullRom(const Bitmap& source, Bitmap& target);

} // namespace marvix
