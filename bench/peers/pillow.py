"""Pillow on the pictures of bench/image_bench.cpp, for bench/side_by_side.sh.

Usage: python3 pillow.py FOLDER  (FOLDER holds the pictures written by
bench_image --write-pictures=FOLDER). Debian's python3-pil. Prints one JSON
line per measure with the median wall and CPU time of a call in microseconds:
  convert1_384   convert('1') (Floyd-Steinberg) of the 384 x 384 gradient
  prepare_png384 open + decode + (no resize: same size) + convert('1'), 384 x 384 PNG
  prepare_jpeg   open + decode + resize to 384 wide (bicubic) + convert('1'), 1200 x 800 JPEG
  prepare_png    the same for the 1200 x 800 PNG
"""
import json
import os
import sys
import time

from PIL import Image

folder = sys.argv[1]
batches = int(os.environ.get("PEER_BATCHES", "7"))


def gradient():
    # The picture of BM_DitherAndEncodeImage: red across, green down, blue diagonal.
    im = Image.new("RGB", (384, 384))
    im.putdata([(x * 255 // 383, y * 255 // 383, (x + y) % 256) for y in range(384) for x in range(384)])
    return im


def prepare(path):
    im = Image.open(path)
    im.load()
    if im.mode != "RGB":
        im = im.convert("RGB")
    width = 384
    height = width * im.height // im.width
    im = im.resize((width, height), Image.BICUBIC)  # a copy when the size is the same
    return im.convert("1")


def measure(name, call, iterations):
    for _ in range(max(1, iterations // 4)):
        call()
    walls, cpus = [], []
    for _ in range(batches):
        w0, c0 = time.perf_counter(), time.process_time()
        for _ in range(iterations):
            call()
        walls.append((time.perf_counter() - w0) / iterations * 1e6)
        cpus.append((time.process_time() - c0) / iterations * 1e6)
    print(json.dumps({"name": name, "median_wall_us": sorted(walls)[len(walls) // 2],
                      "median_cpu_us": sorted(cpus)[len(cpus) // 2]}), flush=True)


g = gradient()
measure("convert1_384", lambda: g.convert("1"), 200)
measure("prepare_png384", lambda: prepare(os.path.join(folder, "logo.png")), 40)
measure("prepare_jpeg", lambda: prepare(os.path.join(folder, "photo.jpg")), 10)
measure("prepare_png", lambda: prepare(os.path.join(folder, "photo.png")), 10)
