// The layout scorer: its activation, the shipped weight streams against the listed values they are made
// from, the forward pass, and the weight streams it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/partitions/KWNeuralNet.h"

using namespace kw;

namespace {

// The listed values, read with the C library's own (correctly rounded) conversion.
std::vector<double> ListedValues(const std::string& Set) {
  // A file that doesn't open leaves the loop unentered and gives an empty list, which the size
  // check of 33 in the stream test reports.
  std::ifstream in(std::string(KW_SOURCE_DIR) + "/engine/partitions/KWShippedWeights.txt");
  std::vector<double> out;
  std::string line, current;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      // A word is judged by its first character, so a number such as 1e-5 stays a number, while a
      // word starting with a letter switches the set for the numbers after it, also across lines.
      if (std::isalpha(static_cast<unsigned char>(w[0]))) current = w;
      else if (current == Set) out.push_back(std::strtod(w.c_str(), nullptr));
    }
  }
  return out;
}

// The layout is three Integers (version, hidden, inputs), then each neuron's weights layer by
// layer in host byte order, with no padding between them.
std::vector<Byte> StreamOf(const TOperationNet& Net, Integer Version = 2) {
  TMemoryStream s;
  const Integer header[3] = {Version, Net.HiddenCount(), Net.InputsCount()};
  s.WriteBuffer(header, sizeof header);
  for (const auto& layer : Net.Layers())
    for (const auto& n : layer) s.WriteBuffer(n.w.data(), Int64(n.w.size() * sizeof(double)));
  return s.Data();
}

// Flattens in the order StreamOf writes. With 14 inputs and 2 hidden neurons, 0..13 and 15..28 are
// the hidden neurons' input weights, 14 and 29 their biases, 30 and 31 the output's weights and 32
// its bias.
std::vector<double> Weights(const TOperationNet& Net) {
  std::vector<double> w;
  for (const auto& layer : Net.Layers())
    for (const auto& n : layer) w.insert(w.end(), n.w.begin(), n.w.end());
  return w;
}

}  // namespace

TEST(Scorer, Activation) {
  EXPECT_EQ(TOperationNet::Activation(0), 0.5);
  EXPECT_EQ(TOperationNet::Activation(20), 0.75);
  EXPECT_EQ(TOperationNet::Activation(-20), 0.25);
  // The bounds are strict: a plain logistic function would already have rounded to exactly 1.0
  // here.
  EXPECT_LT(TOperationNet::Activation(1e6), 1.0);
  EXPECT_GT(TOperationNet::Activation(-1e6), 0.0);
}

TEST(Scorer, ShippedStreamsHoldTheListedValuesAndRoundTrip) {
  for (const auto& [name, data, kind] :
       {std::tuple{"LOGICAL", &LOGICAL_NNF, TShippedWeights::Logical},
        std::tuple{"PHYSICAL", &PHYSICAL_NNF, TShippedWeights::Physical}}) {
    SCOPED_TRACE(name);
    const auto listed = ListedValues(name);
    // Two hidden neurons of 14 weights and a bias, and an output of 2 weights and a bias: 2 * 15 +
    // 3 = 33.
    ASSERT_EQ(listed.size(), 33u);
    Integer header[3];
    std::memcpy(header, data->data(), sizeof header);
    EXPECT_EQ(header[0], 2);
    EXPECT_EQ(header[1], 2);
    EXPECT_EQ(header[2], 14);
    TOperationNet net(14, 2);
    ASSERT_TRUE(net.LoadShippedWeights(kind));
    // Doubles are compared exactly, so a value that is off in its last bit fails.
    EXPECT_EQ(Weights(net), listed);
    EXPECT_EQ(net.InputsCount(), 14);
    EXPECT_EQ(net.HiddenCount(), 2);
    const auto bytes = StreamOf(net);
    // 3 * 4 header bytes and 33 * 8 weight bytes make 276. The assertion also keeps the comparison
    // below from reading past a shorter result.
    ASSERT_EQ(bytes.size(), 276u);
    EXPECT_EQ(std::memcmp(bytes.data(), data->data(), 276), 0);
  }
}

TEST(Scorer, ZeroInputsGiveTheBiasesThroughBothLayers) {
  TOperationNet net(14, 2);
  ASSERT_TRUE(net.LoadShippedWeights(TShippedWeights::Physical));
  const auto w = ListedValues("PHYSICAL");
  const double h0 = w[14], h1 = w[29];
  const double expected = TOperationNet::Activation(w[30] * TOperationNet::Activation(h0) +
                                                    w[31] * TOperationNet::Activation(h1) + w[32]);
  EXPECT_EQ(net.WalkForward(TInputs(14, 0.0)), expected);
  // InSignal is a neuron's sum before its activation, so these checks must follow the forward
  // pass.
  EXPECT_EQ(net.Layers()[0][0].InSignal, h0);
  EXPECT_EQ(net.Layers()[0][1].InSignal, h1);
  EXPECT_GT(expected, 0.0);
  EXPECT_LT(expected, 1.0);
}

// A stream that may come from a server: anything but version 2 with the shipped layer sizes is refused
// whole, and the net keeps its weights and its sizes.
TEST(Scorer, RefusedStreamsLeaveTheNetAsItWas) {
  TOperationNet reference(14, 2);
  ASSERT_TRUE(reference.LoadShippedWeights(TShippedWeights::Logical));
  const auto good = StreamOf(reference);
  struct Case {
    const char* What;
    std::vector<Byte> Bytes;
  };
  // The number of doubles is independent of the sizes in the header, so a stream can be complete
  // or too short for what it declares.
  auto withHeader = [&](Integer V, Integer H, Integer I, size_t Doubles) {
    TMemoryStream s;
    const Integer h[3] = {V, H, I};
    s.WriteBuffer(h, sizeof h);
    std::vector<double> d(Doubles, 1.0);
    if (!d.empty()) s.WriteBuffer(d.data(), Int64(d.size() * 8));
    return s.Data();
  };
  // The "complete" cases carry every weight their own header asks for (three hidden neurons: 3 *
  // 15 + 4 = 49), so only a check of the sizes can refuse them, not a read that runs out.
  std::vector<Case> cases = {
      {"version 1", withHeader(1, 2, 14, 33)},
      {"version 3", withHeader(3, 2, 14, 33)},
      {"275 bytes", std::vector<Byte>(good.begin(), good.end() - 1)},
      {"empty", {}},
      {"three hidden neurons, complete", withHeader(2, 3, 14, 3 * 15 + 4)},
      {"thirteen inputs, complete", withHeader(2, 2, 13, 2 * 14 + 3)},
      {"thirty inputs: the forward pass would read past the caller's 14", withHeader(2, 2, 30, 2 * 31 + 3)},
      {"a billion hidden neurons", withHeader(2, 1000000000, 14, 4)},
      {"negative sizes", withHeader(2, -1, -1, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TOperationNet net(14, 2);
    // The net starts from the other set than the one in the good stream. A load that stored
    // weights while reading the 275 bytes would have replaced 32 of them before failing, and the
    // comparison would show it.
    ASSERT_TRUE(net.LoadShippedWeights(TShippedWeights::Physical));
    const auto before = Weights(net);
    TMemoryStream s(c.Bytes);
    EXPECT_FALSE(net.LoadNetFromStream(s));
    EXPECT_EQ(Weights(net), before);
    EXPECT_EQ(net.InputsCount(), 14);
    EXPECT_EQ(net.HiddenCount(), 2);
  }
  // The counterpart: the same bytes with the last one present do load, so the 275-byte case fails
  // for its length alone.
  TOperationNet net(14, 2);
  TMemoryStream s(good);
  EXPECT_TRUE(net.LoadNetFromStream(s));
  EXPECT_EQ(Weights(net), Weights(reference));
}

// A stream that does not load never leaves the random start-up weights in the net.
TEST(Scorer, AFailedLoadFallsBackToTheShippedSet) {
  TOperationNet shipped(14, 2);
  ASSERT_TRUE(shipped.LoadShippedWeights(TShippedWeights::Physical));
  // Wrong twice: one byte short, and its version reads as 0x02020202 instead of 2.
  const std::vector<Byte> bad(275, 0x02);
  for (bool noStream : {false, true}) {
    TOperationNet net(14, 2);
    TMemoryStream s(bad);
    net.LoadNetOrShipped(noStream ? nullptr : &s, TShippedWeights::Physical);
    EXPECT_EQ(Weights(net), Weights(shipped)) << (noStream ? "no stream" : "short stream");
  }
  TOperationNet fresh(14, 2);
  for (double w : Weights(fresh)) {
    EXPECT_GE(w, -10.0);
    EXPECT_LT(w, 10.0);
  }
  EXPECT_FALSE(fresh.Trained());
}
