// The trained scorer of the layout analysis: a perceptron of 14 inputs, 2 hidden neurons and one output
// that compares two candidate layouts, its weight stream format and the two weight sets shipped with the
// module.
#pragma once

#include <array>
#include <vector>

#include "engine/foundation/KWStreams64.h"
#include "engine/foundation/KWTypes.h"

namespace kw {

inline constexpr Integer NEURAL_NET_INPUTS = 14;
inline constexpr Integer NEURAL_NET_HIDDEN = 2;
inline constexpr Integer NEURAL_NET_STREAM_VERSION = 2;
// Version, hidden count, input count, then the hidden and output weights as doubles.
inline constexpr Integer NEURAL_NET_STREAM_SIZE =
    12 + 8 * (NEURAL_NET_HIDDEN * (NEURAL_NET_INPUTS + 1) + NEURAL_NET_HIDDEN + 1);
static_assert(NEURAL_NET_STREAM_SIZE == 276);

using TNeuronWeights = std::vector<double>;
struct TNeuron {
  TNeuronWeights w;  // one per input of the layer, the bias last
  double InSignal = 0;
  double FwSignal = 0;
  double BkSignal = 0;  // kept for training, which this system does not do
};
using TNeurons = std::vector<TNeuron>;
using TLayers = std::array<TNeurons, 2>;
using TInputs = std::vector<double>;
using TPackLayer = std::vector<TNeuronWeights>;
using TPackNet = std::vector<TPackLayer>;

// The weight streams carried by the module, made at build time from the listed values.
extern const std::array<Byte, NEURAL_NET_STREAM_SIZE> LOGICAL_NNF;   // single-volume analysis
extern const std::array<Byte, NEURAL_NET_STREAM_SIZE> PHYSICAL_NNF;  // whole-device analysis

enum class TShippedWeights { Logical, Physical };

class TOperationNet {
public:
  // Sizes the layers and fills every weight by Clear.
  TOperationNet(Integer InputsCount, Integer HiddenCount);

  // Every weight a uniform value in [-10, 10), from a fixed-seed generator so runs repeat.
  void Clear();
  // The output, strictly between 0 and 1. Inputs holds at least InputsCount() values.
  double WalkForward(const double* Inputs);
  double WalkForward(const TInputs& Inputs) { return WalkForward(Inputs.data()); }
  // Reads a weight stream from the stream's position. Only version 2 with exactly this net's layer sizes
  // is taken: a stream that may come from a server never resizes the net nor makes it read past the
  // caller's inputs. The stream is read whole before anything changes, so a refused stream (false)
  // leaves the net as it was.
  [[nodiscard]] bool LoadNetFromStream(TStream& Stream);
  // The shipped set; a net of other sizes is refused.
  [[nodiscard]] bool LoadShippedWeights(TShippedWeights Which);
  // The stream when it loads, otherwise the shipped set: never random weights.
  void LoadNetOrShipped(TStream* Stream, TShippedWeights Fallback);

  // 0.5 x / (|x| + 20) + 0.5.
  static double Activation(double X);

  Integer InputsCount() const { return minp_cnt; }
  Integer HiddenCount() const { return mmidp_cnt; }
  const TLayers& Layers() const { return FLayers; }
  bool Trained() const { return FTrained; }

private:
  void SizeLayers();

  Integer minp_cnt;
  Integer mmidp_cnt;
  TLayers FLayers;
  bool FTrained = false;
  TPackNet FTempLayers;
};

}  // namespace kw
