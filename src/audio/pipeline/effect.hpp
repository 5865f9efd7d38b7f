// Audio effects of a pipeline: the effect kinds, the contract for effects supplied by
// an embedding host, and `Effect`, which holds exactly one effect of any kind.
//
// Adding a kind: write a type that satisfies `EffectKind` (a `kType` constant, a
// `process` on the pipeline's slot and a `dump`), then add it as one alternative of
// `Effect::Kinds`. Nothing else in the pipeline changes.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "audio/block.hpp"
#include "audio/pipeline/effect_type.hpp"
#include "audio/vad.hpp"

namespace vorn {

// An effect supplied by a host that embeds the core. The pipeline owns it from
// insertion on and destroys it when it is removed or when the pipeline is dropped.
//
// Both operations run while the pipeline's lock is held, so an effect never sees
// concurrent calls; they must not call back into the pipeline that holds them (the
// lock is not recursive). An exception thrown by either poisons the pipeline: the
// exception reaches the caller of the pipeline operation, and every later operation
// fails with `LockPoisoned`.
class CustomEffect {
public:
    virtual ~CustomEffect() = default;

    // Called once per block with the pipeline's slot, whether or not it holds a block.
    // The effect may change the block in place, take it away (leave the slot empty) or
    // put a block into an empty slot (for example one it held back earlier). It runs
    // on the audio path: it should not block or allocate per call.
    virtual void process(std::optional<Block>& slot) = 0;

    // One JSON value describing the effect, used as its entry in the pipeline's dump.
    virtual nlohmann::json dump() const = 0;
};

// What every alternative of `Effect` provides.
template <class K>
concept EffectKind = std::is_nothrow_move_constructible_v<K> && requires(K& k, const K& ck, std::optional<Block>& slot) {
    { K::kType } -> std::convertible_to<EffectType>;
    { k.process(slot) } -> std::same_as<void>;
    { ck.dump() } -> std::convertible_to<nlohmann::json>;
};

// The `Custom` kind: owns a host's effect object.
class CustomKind {
public:
    static constexpr EffectType kType = EffectType::Custom;

    // `effect` must not be null (std::invalid_argument otherwise).
    explicit CustomKind(std::unique_ptr<CustomEffect> effect) : effect_(std::move(effect)) {
        if (!effect_) throw std::invalid_argument("custom effect must not be null");
    }

    CustomEffect& get() noexcept { return *effect_; }
    const CustomEffect& get() const noexcept { return *effect_; }

    void process(std::optional<Block>& slot) { effect_->process(slot); }
    nlohmann::json dump() const { return effect_->dump(); }

private:
    std::unique_ptr<CustomEffect> effect_;
};

// One effect of any kind.
class Effect {
public:
    using Kinds = std::variant<VadProcessor, CustomKind>;

    // Effect itself is ruled out first: checking EffectKind<Effect> would ask whether
    // Effect is nothrow-movable while that very question is being answered, which
    // clang rejects.
    template <class K>
        requires(!std::same_as<K, Effect>) && EffectKind<K> && std::constructible_from<Kinds, K>
    explicit Effect(K kind) noexcept : kind_(std::move(kind)) {}

    // Wraps a host's effect; `effect` must not be null (std::invalid_argument otherwise).
    static Effect custom(std::unique_ptr<CustomEffect> effect) { return Effect(CustomKind(std::move(effect))); }

    Effect(Effect&&) noexcept = default;
    Effect& operator=(Effect&&) noexcept = default;
    Effect(const Effect&) = delete;
    Effect& operator=(const Effect&) = delete;

    EffectType type() const noexcept {
        return std::visit([](const auto& k) { return static_cast<EffectType>(std::decay_t<decltype(k)>::kType); },
                          kind_);
    }

    void process(std::optional<Block>& slot) {
        std::visit([&slot](auto& k) { k.process(slot); }, kind_);
    }

    nlohmann::json dump() const {
        return std::visit([](const auto& k) { return nlohmann::json(k.dump()); }, kind_);
    }

    // The effect as kind K, or null when it is of another kind.
    template <class K>
    K* get_if() noexcept {
        return std::get_if<K>(&kind_);
    }
    template <class K>
    const K* get_if() const noexcept {
        return std::get_if<K>(&kind_);
    }

private:
    Kinds kind_;
};

static_assert(std::is_nothrow_move_constructible_v<Effect>);

}  // namespace vorn
