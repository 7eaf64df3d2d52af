#pragma once

// The process's one ONNX Runtime environment: the runtime allows a single one,
// and every model session (the speech detector, the synthesiser) hangs off it.

namespace Ort {
struct Env;
}

namespace paperloom_lib::voice::onnx {

Ort::Env& env();

}  // namespace paperloom_lib::voice::onnx
