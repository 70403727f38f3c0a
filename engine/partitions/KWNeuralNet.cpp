/*
 * Computes the net's output from its inputs and fills its weights, at random or from a stream.
 * FLayers holds the hidden neurons and one output neuron; the constructor sizes them before Clear
 * fills them, and a load only overwrites the values. WalkForward stores the sums and signals in
 * the neurons, where the output neuron picks up the hidden signals, so one net must not be
 * evaluated by two threads at once.
 */
#include "engine/partitions/KWNeuralNet.h"

#include <cmath>
#include <cstring>
#include <random>

namespace kw {

TOperationNet::TOperationNet(Integer InputsCount, Integer HiddenCount)
    : minp_cnt(InputsCount < 0 ? 0 : InputsCount), mmidp_cnt(HiddenCount < 0 ? 0 : HiddenCount) {
  SizeLayers();
  Clear();
}

void TOperationNet::SizeLayers() {
  FLayers[0].assign(static_cast<size_t>(mmidp_cnt), TNeuron{});
  for (auto& n : FLayers[0]) n.w.assign(static_cast<size_t>(minp_cnt) + 1, 0.0);
  FLayers[1].assign(1, TNeuron{});
  FLayers[1][0].w.assign(static_cast<size_t>(mmidp_cnt) + 1, 0.0);
}

void TOperationNet::Clear() {
  std::mt19937_64 gen(0x4B574E4EULL);
  std::uniform_real_distribution<double> r(0.0, 1.0);
  for (auto& layer : FLayers)
    for (auto& n : layer)
      for (double& w : n.w) w = 20.0 * r(gen) - 10.0;
}

// Maps 0 to 0.5, 20 to 0.5 * 20 / 40 + 0.5 = 0.75 and -20 to 0.25.
double TOperationNet::Activation(double X) { return 0.5 * X / (std::fabs(X) + 20.0) + 0.5; }

double TOperationNet::WalkForward(const double* Inputs) {
  for (auto& n : FLayers[0]) {
    double s = n.w[static_cast<size_t>(minp_cnt)];
    for (Integer j = 0; j < minp_cnt; ++j) s += n.w[static_cast<size_t>(j)] * Inputs[j];
    n.InSignal = s;
    n.FwSignal = Activation(s);
  }
  TNeuron& out = FLayers[1][0];
  double s = out.w[static_cast<size_t>(mmidp_cnt)];
  for (Integer j = 0; j < mmidp_cnt; ++j) s += out.w[static_cast<size_t>(j)] * FLayers[0][static_cast<size_t>(j)].FwSignal;
  out.InSignal = s;
  out.FwSignal = Activation(s);
  return out.FwSignal;
}

bool TOperationNet::LoadNetFromStream(TStream& Stream) {
  try {
    Integer header[3];
    if (Stream.Read(header, sizeof header) != Integer(sizeof header)) return false;
    if (header[0] != NEURAL_NET_STREAM_VERSION || header[1] != mmidp_cnt || header[2] != minp_cnt) return false;
    // Hidden neurons take one weight per input plus a bias, the output neuron one per hidden
    // neuron plus a bias. With 14 inputs and 2 hidden neurons that is 2 * 15 + 2 + 1 = 33 doubles,
    // 264 bytes.
    const size_t count = static_cast<size_t>(mmidp_cnt) * (static_cast<size_t>(minp_cnt) + 1) + mmidp_cnt + 1;
    std::vector<double> w(count);
    const Integer bytes = static_cast<Integer>(count * sizeof(double));
    if (Stream.Read(w.data(), bytes) != bytes) return false;
    size_t k = 0;
    for (auto& layer : FLayers)
      for (auto& n : layer)
        for (double& v : n.w) v = w[k++];
    return true;
  } catch (...) {
    return false;
  }
}

bool TOperationNet::LoadShippedWeights(TShippedWeights Which) {
  const auto& data = Which == TShippedWeights::Logical ? LOGICAL_NNF : PHYSICAL_NNF;
  TMemoryStream s(std::vector<Byte>(data.begin(), data.end()));
  return LoadNetFromStream(s);
}

void TOperationNet::LoadNetOrShipped(TStream* Stream, TShippedWeights Fallback) {
  if (Stream && LoadNetFromStream(*Stream)) return;
  // The shipped sets are built in, of the sizes the net takes: they always load.
  (void)LoadShippedWeights(Fallback);
}

}  // namespace kw
