#!/usr/bin/python3
"""Writes a tiny stand-in for the Kokoro speech model: the same three inputs
("input_ids" int64 [1, n], "style" float [1, 256], "speed" float [1]) and a
float waveform as its first output, 10 ms of tone at 24 kHz per token.

Each token's 240 samples are sin(2*pi*k/48) * (0.05 + 0.001 * id) * speed,
plus the style vector's first value, so a test can read back which ids, which
style row and which speed reached the model: sample 240*t is style[0] exactly.

Usage: tiny_kokoro.py MODEL.onnx [VOICE.bin ROWS]...
A voice file holds ROWS rows of 256 little-endian floats; row r is all r/1000.
"""
import math
import struct
import sys

import onnx
from onnx import TensorProto, helper

PER_TOKEN = 240


def model():
    table = [math.sin(2 * math.pi * k / 48) for k in range(PER_TOKEN)]
    nodes = [
        helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["ids_f", "c_step"], ["scaled"]),
        helper.make_node("Add", ["scaled", "c_base"], ["amp"]),               # [1, n]
        helper.make_node("Mul", ["amp", "speed"], ["amp_s"]),                 # [1, n]
        helper.make_node("Unsqueeze", ["amp_s", "c_axis"], ["amp3"]),         # [1, n, 1]
        helper.make_node("Mul", ["amp3", "c_table"], ["tones"]),              # [1, n, 240]
        helper.make_node("Reshape", ["tones", "c_flat"], ["flat"]),           # [1, n*240]
        helper.make_node("Slice", ["style", "c_zero", "c_one", "c_one"], ["s0"]),  # [1, 1]
        helper.make_node("Add", ["flat", "s0"], ["waveform"]),
    ]
    inits = [
        helper.make_tensor("c_step", TensorProto.FLOAT, [], [0.001]),
        helper.make_tensor("c_base", TensorProto.FLOAT, [], [0.05]),
        helper.make_tensor("c_axis", TensorProto.INT64, [1], [2]),
        helper.make_tensor("c_table", TensorProto.FLOAT, [PER_TOKEN], table),
        helper.make_tensor("c_flat", TensorProto.INT64, [2], [1, -1]),
        helper.make_tensor("c_zero", TensorProto.INT64, [1], [0]),
        helper.make_tensor("c_one", TensorProto.INT64, [1], [1]),
    ]
    graph = helper.make_graph(
        nodes,
        "tiny_kokoro",
        [
            helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"]),
            helper.make_tensor_value_info("style", TensorProto.FLOAT, [1, 256]),
            helper.make_tensor_value_info("speed", TensorProto.FLOAT, [1]),
        ],
        [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [1, "samples"])],
        inits,
    )
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 7
    onnx.checker.check_model(m)
    return m


def main(argv):
    onnx.save(model(), argv[1])
    rest = argv[2:]
    for path, rows in zip(rest[::2], rest[1::2]):
        with open(path, "wb") as f:
            for r in range(int(rows)):
                f.write(struct.pack("<256f", *([r / 1000.0] * 256)))


if __name__ == "__main__":
    main(sys.argv)
