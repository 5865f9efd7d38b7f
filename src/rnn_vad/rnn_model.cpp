/*
 * Runs a small recurrent network with int8 weights for voice activity. RnnModel walks one flat
 * value array in a fixed order and turns it into dense and GRU layers whose pointers point into
 * that array. RnnState::compute_vad feeds a feature vector through the input dense layer, then the
 * VAD GRU (its state is updated in place and kept between calls), then the VAD output layer. Every
 * weighted sum, bias included, is scaled by 1/256 before its activation. Tanh and sigmoid come
 * from a 201-entry tanh table plus a correction term.
 */
#include "rnn_vad/rnn_model.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vorn::rnn_vad {

namespace {

// The built-in model's values, in file order (see tools/rnn_vad_weights.py).
constexpr int8_t kBuiltinValues[] = {
#include "rnn_vad/rnnoise_weights.inc"
};
// The constructor walks exactly this many values, and it throws if the layer sizes consume a
// different total.
static_assert(std::size(kBuiltinValues) == RnnModel::kValueCount);

// Integer weights and biases become real values through this scale, so a stored 64 contributes
// 0.25.
constexpr float kWeightScale = 1.0f / 256;

// Holds tanh at steps of 0.04 from 0 to 8, so index 200 is tanh(8).
struct TanhTable {
    std::array<float, 201> y{};
    TanhTable() {
        for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<float>(std::tanh(0.04 * static_cast<double>(i)));
    }
};
// A function-local static, so the table is built once, on first use.
const TanhTable& tanh_table() {
    static const TanhTable table;
    return table;
}

// An Activation value outside the three cases is returned unchanged.
float activate(Activation a, float x) noexcept {
    switch (a) {
        case Activation::Tanh: return tanh_approx(x);
        case Activation::Sigmoid: return sigmoid_approx(x);
        case Activation::Relu: return x < 0 ? 0.0f : x;
    }
    return x;
}

}  // namespace

float tanh_approx(float x) noexcept {
    // NaN carries no evidence either way: tanh 0, sigmoid 0.5.
    if (std::isnan(x)) return 0;
    // Saturating at ±8 also keeps the table index at 200 or below.
    if (x >= 8) return 1;
    if (x <= -8) return -1;
    float sign = 1;
    if (x < 0) {
        x = -x;
        sign = -1;
    }
    // Rounds to the nearest table point and keeps the remainder, which lies within ±0.02. For x =
    // 0.5, i = 13 and the remainder is -0.02. The correction adds a Taylor step using tanh' = 1 -
    // y².
    const int i = static_cast<int>(std::floor(0.5f + 25 * x));
    x -= 0.04f * static_cast<float>(i);
    const float y = tanh_table().y[static_cast<size_t>(i)];
    const float dy = 1 - y * y;
    return sign * (y + x * dy * (1 - y * x));
}

// Uses the identity sigmoid(x) = 0.5 + 0.5·tanh(x/2), so NaN maps to 0.5.
float sigmoid_approx(float x) noexcept { return 0.5f + 0.5f * tanh_approx(0.5f * x); }

void DenseLayer::compute(std::span<const float> in, std::span<float> out) const noexcept {
    for (size_t o = 0; o < outputs; ++o) {
        float sum = bias[o];
        // Weights are stored input-major: weights[i * outputs + o].
        for (size_t i = 0; i < inputs; ++i) sum += static_cast<float>(weights[i * outputs + o]) * in[i];
        out[o] = activate(activation, kWeightScale * sum);
    }
}

// Each weight row packs three gates of n columns: update z, then reset r, then the candidate. The
// bias uses the same order. All z and r values are computed before any candidate, because every
// candidate reads r[j] of every neuron. h is only copied into state at the end, so each neuron
// reads the old state. n must not exceed kMaxNeurons.
void GruLayer::compute(std::span<const float> in, std::span<float> state) const noexcept {
    const size_t n = neurons;
    const size_t stride = 3 * n;
    std::array<float, kMaxNeurons> z{}, r{}, h{};
    for (size_t k = 0; k < n; ++k) {
        float zs = bias[k];
        float rs = bias[n + k];
        for (size_t i = 0; i < inputs; ++i) {
            zs += static_cast<float>(input_weights[i * stride + k]) * in[i];
            rs += static_cast<float>(input_weights[i * stride + n + k]) * in[i];
        }
        for (size_t j = 0; j < n; ++j) {
            zs += static_cast<float>(recurrent_weights[j * stride + k]) * state[j];
            rs += static_cast<float>(recurrent_weights[j * stride + n + k]) * state[j];
        }
        z[k] = sigmoid_approx(kWeightScale * zs);
        r[k] = sigmoid_approx(kWeightScale * rs);
    }
    for (size_t k = 0; k < n; ++k) {
        float sum = bias[2 * n + k];
        for (size_t i = 0; i < inputs; ++i) sum += static_cast<float>(input_weights[i * stride + 2 * n + k]) * in[i];
        for (size_t j = 0; j < n; ++j)
            sum += static_cast<float>(recurrent_weights[j * stride + 2 * n + k]) * state[j] * r[j];
        // When z is near 1 the old state is kept; when z is near 0 the new activation replaces it.
        h[k] = z[k] * state[k] + (1 - z[k]) * activate(activation, kWeightScale * sum);
    }
    std::copy_n(h.begin(), n, state.begin());
}

// When owned is non-empty the model views its own copy; otherwise it views the caller's span,
// which must outlive the model. Each layer takes its bias first and then its weights; a GRU takes
// bias, then input weights, then recurrent weights.
RnnModel::RnnModel(std::span<const int8_t> values, std::vector<int8_t> owned) : owned_(std::move(owned)) {
    values_ = owned_.empty() ? values : std::span<const int8_t>(owned_);
    const int8_t* p = values_.data();
    auto take = [&p](size_t count) {
        const int8_t* at = p;
        p += count;
        return at;
    };
    auto dense = [&](size_t inputs, size_t outputs, Activation a) {
        DenseLayer l{inputs, outputs, a, nullptr, nullptr};
        l.bias = take(outputs);
        l.weights = take(inputs * outputs);
        return l;
    };
    auto gru = [&](size_t inputs, size_t neurons) {
        GruLayer l{inputs, neurons, Activation::Relu, nullptr, nullptr, nullptr};
        l.bias = take(3 * neurons);
        l.input_weights = take(3 * inputs * neurons);
        l.recurrent_weights = take(3 * neurons * neurons);
        return l;
    };
    input_dense = dense(42, 24, Activation::Tanh);
    vad_gru = gru(24, 24);
    noise_gru = gru(90, 48);
    denoise_gru = gru(114, 96);
    denoise_output = dense(96, 22, Activation::Sigmoid);
    vad_output = dense(24, 1, Activation::Sigmoid);
    if (p != values_.data() + values_.size()) throw std::logic_error("rnn model layout does not match its values");
}

const RnnModel& RnnModel::builtin() noexcept {
    static const RnnModel model{std::span<const int8_t>(kBuiltinValues)};
    return model;
}

std::shared_ptr<const RnnModel> RnnModel::from_values(std::span<const int8_t> values) {
    // A size mismatch returns nullptr instead of throwing. The values are copied, so the caller's
    // buffer may be released afterwards.
    if (values.size() != kValueCount) return nullptr;
    return std::shared_ptr<const RnnModel>(new RnnModel({}, std::vector<int8_t>(values.begin(), values.end())));
}

// Only the VAD path runs here. vad_gru_state_ carries context from earlier frames, and the sigmoid
// output lies in [0, 1].
float RnnState::compute_vad(std::span<const float, kFeatureCount> features) noexcept {
    const RnnModel& m = *model_;
    m.input_dense.compute(features, dense_out_);
    m.vad_gru.compute({dense_out_.data(), m.input_dense.outputs}, {vad_gru_state_.data(), m.vad_gru.neurons});
    float out = 0;
    m.vad_output.compute({vad_gru_state_.data(), m.vad_gru.neurons}, {&out, 1});
    return out;
}

}  // namespace vorn::rnn_vad
