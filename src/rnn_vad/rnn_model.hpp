// The recurrent voice activity network: layer views over signed 8-bit weights, the
// built-in model (the 2017 RNNoise weights, see COPYING) and the network state that
// turns 42 features into a speech probability.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vorn::rnn_vad {

inline constexpr size_t kFeatureCount = 42;
inline constexpr size_t kMaxNeurons = 128;

enum class Activation : uint8_t { Tanh, Sigmoid, Relu };

// Table-based activations: tanh from 201 samples of tanh(0.04 i) with a third-order
// correction, sigmoid(x) = 0.5 + 0.5 tanh(x / 2), relu(x) = max(0, x).
float tanh_approx(float x) noexcept;
float sigmoid_approx(float x) noexcept;

// out[o] = act((bias[o] + sum_i weights[i * outputs + o] * in[i]) / 256)
struct DenseLayer {
    size_t inputs = 0;
    size_t outputs = 0;
    Activation activation = Activation::Tanh;
    const int8_t* bias = nullptr;     // outputs values
    const int8_t* weights = nullptr;  // inputs * outputs values, input-major

    static constexpr size_t value_count(size_t inputs, size_t outputs) { return outputs + inputs * outputs; }
    void compute(std::span<const float> in, std::span<float> out) const noexcept;
};

// Gated recurrent unit; the three gates (update, reset, candidate) sit side by side in
// every matrix row: weights[i * 3N + gate * N + n], bias[gate * N + n]. The candidate
// multiplies the reset gate into the state before the recurrent product.
struct GruLayer {
    size_t inputs = 0;
    size_t neurons = 0;
    Activation activation = Activation::Relu;
    const int8_t* bias = nullptr;               // 3N values
    const int8_t* input_weights = nullptr;      // inputs * 3N values
    const int8_t* recurrent_weights = nullptr;  // N * 3N values

    static constexpr size_t value_count(size_t inputs, size_t neurons) {
        return 3 * neurons + 3 * inputs * neurons + 3 * neurons * neurons;
    }
    // Updates `state` (N values) from `in` (inputs values).
    void compute(std::span<const float> in, std::span<float> state) const noexcept;
};

// The six layers of the RNNoise layout. Only input dense, vad GRU and vad output are
// evaluated for the speech probability; the other three are part of the layout.
class RnnModel {
public:
    // Number of values of a complete model (87503).
    static constexpr size_t kValueCount = DenseLayer::value_count(42, 24) + GruLayer::value_count(24, 24) +
                                          GruLayer::value_count(90, 48) + GruLayer::value_count(114, 96) +
                                          DenseLayer::value_count(96, 22) + DenseLayer::value_count(24, 1);

    // The built-in model: the program's constant data, referenced without copying.
    static const RnnModel& builtin() noexcept;

    // A model over the caller's values, copied and owned. Null when the count is not
    // kValueCount. Values are in the file order of the built-in model: each layer in
    // turn, bias first, then input weights, then recurrent weights.
    static std::shared_ptr<const RnnModel> from_values(std::span<const int8_t> values);

    DenseLayer input_dense;
    GruLayer vad_gru;
    GruLayer noise_gru;
    GruLayer denoise_gru;
    DenseLayer denoise_output;
    DenseLayer vad_output;

    // All values in file order.
    std::span<const int8_t> values() const noexcept { return values_; }

    RnnModel(const RnnModel&) = delete;
    RnnModel& operator=(const RnnModel&) = delete;

private:
    explicit RnnModel(std::span<const int8_t> values, std::vector<int8_t> owned = {});
    std::vector<int8_t> owned_;
    std::span<const int8_t> values_;
};

// Network state of one detector: the GRU state persists across frames.
class RnnState {
public:
    explicit RnnState(const RnnModel& model = RnnModel::builtin()) noexcept : model_(&model) {}

    // Runs input dense, vad GRU and vad output on 42 features; returns the probability.
    float compute_vad(std::span<const float, kFeatureCount> features) noexcept;

    std::span<const float> vad_gru_state() const noexcept { return {vad_gru_state_.data(), model_->vad_gru.neurons}; }
    const RnnModel& model() const noexcept { return *model_; }

private:
    const RnnModel* model_;
    std::array<float, kMaxNeurons> dense_out_{};
    std::array<float, kMaxNeurons> vad_gru_state_{};
};

}  // namespace vorn::rnn_vad
