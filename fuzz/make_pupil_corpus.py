#!/usr/bin/python3
"""Writes the seed corpus of fuzz_pupil_datum into the directory given:

    fuzz/make_pupil_corpus.py fuzz/corpus/pupil_datum

Each seed is one byte for the topic (0: gaze, 1: a surface), then a payload
shaped like the peer's: a binocular gaze datum with its pupil data, a
surface's frame with gaze on and off it, and a few near misses.
"""

import os
import sys

import msgpack

pupil = {"topic": "pupil.0.3d", "confidence": 0.97, "norm_pos": [0.52, 0.47],
         "timestamp": 8123.2, "diameter": 41.5, "method": "3d c++",
         "ellipse": {"center": [96.1, 101.4], "axes": [31.2, 35.9], "angle": -12.5},
         "circle_3d": {"center": [1.2, 0.4, 48.0], "normal": [0.1, -0.2, -0.97], "radius": 2.1},
         "sphere": {"center": [0.1, 2.9, 60.1], "radius": 12.0}}
gaze = {"topic": "gaze.3d.01.", "norm_pos": [0.41, 0.63], "confidence": 0.95,
        "timestamp": 8123.21, "gaze_point_3d": [10.5, -22.0, 500.0],
        "eye_centers_3d": {"0": [20.0, 15.0, -20.0], "1": [-40.0, 15.0, -20.0]},
        "base_data": [pupil, dict(pupil, topic="pupil.1.3d")]}
surface = {"topic": "surfaces.screen", "name": "screen", "uid": "1593423456.2",
           "surf_to_img_trans": [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]],
           "gaze_on_surfaces": [
               {"topic": "gaze.3d.01._on_surface", "norm_pos": [0.25, 0.75], "confidence": 0.93,
                "on_surf": True, "base_data": ["gaze.3d.01.", 8123.21], "timestamp": 8123.21},
               {"topic": "gaze.3d.01._on_surface", "norm_pos": [1.8, -0.6], "confidence": 0.91,
                "on_surf": False, "base_data": ["gaze.3d.01.", 8123.22], "timestamp": 8123.22}],
           "fixations_on_surfaces": [], "timestamp": 8123.25}

seeds = {
    "gaze": (0, gaze),
    "gaze_low_confidence": (0, dict(gaze, confidence=0.1, norm_pos=[3.5, -2.0])),
    "gaze_integers": (0, {"norm_pos": [0, 1], "confidence": 1}),
    "gaze_no_norm_pos": (0, {"confidence": 0.9}),
    "surface": (1, surface),
    "surface_empty": (1, dict(surface, gaze_on_surfaces=[])),
    "not_a_map": (0, [0.5, 0.5, 1.0]),
}

directory = sys.argv[1]
os.makedirs(directory, exist_ok=True)
for name, (topic, value) in seeds.items():
    with open(os.path.join(directory, name), "wb") as out:
        out.write(bytes([topic]) + msgpack.packb(value, use_bin_type=True))
with open(os.path.join(directory, "gaze_float32"), "wb") as out:
    # Single floats, as another packer may write them.
    out.write(bytes([0]) + b"\x82\xa8norm_pos\x92\xca\x3f\x00\x00\x00\xca\x3e\x80\x00\x00"
              b"\xaaconfidence\xca\x3f\x66\x66\x66")
