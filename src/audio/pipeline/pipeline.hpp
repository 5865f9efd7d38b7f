// The effect pipeline: an ordered list of effects, each under a process-wide id,
// through which every 20 ms block of an encoder or decoder passes.
//
// A pipeline is shared (`std::shared_ptr<Pipeline>`) between its encoder or decoder
// and every Python object handed out for it. One lock serialises everything: block
// processing on the audio thread and changes from any other thread. Every effect runs
// under that lock.
//
// Poisoning: when effect code (an effect's process or dump, or a change given to
// `update_effect`) throws while the lock is held, the exception reaches the caller and
// the pipeline is poisoned for good: every later operation fails with `LockPoisoned`,
// except `len`, which then reports 0. The effects are still released when the
// pipeline is dropped.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "audio/block.hpp"
#include "audio/pipeline/effect.hpp"
#include "common/result.hpp"

namespace vorn {

struct PipelineError {
    enum class Kind { IndexOutOfBounds, EffectNotFound, LockPoisoned, AudioProcessingFailed, VoiceIsolationFailed };
    Kind kind;
    size_t index = 0;       // IndexOutOfBounds: the index asked for
    std::string what;       // IndexOutOfBounds: the argument's name, "index" or "new_index"
    size_t max = 0;         // IndexOutOfBounds: the pipeline's length
    uint32_t effect_id = 0; // EffectNotFound
    std::string text;       // AudioProcessingFailed, VoiceIsolationFailed: the cause's display text

    static PipelineError index_out_of_bounds(size_t index, std::string what, size_t max) {
        return PipelineError{Kind::IndexOutOfBounds, index, std::move(what), max, 0, {}};
    }
    static PipelineError effect_not_found(uint32_t id) { return PipelineError{Kind::EffectNotFound, 0, {}, 0, id, {}}; }
    static PipelineError lock_poisoned() noexcept { return PipelineError{Kind::LockPoisoned, 0, {}, 0, 0, {}}; }
    static PipelineError audio_processing_failed(std::string text) {
        return PipelineError{Kind::AudioProcessingFailed, 0, {}, 0, 0, std::move(text)};
    }
    static PipelineError voice_isolation_failed(std::string text) {
        return PipelineError{Kind::VoiceIsolationFailed, 0, {}, 0, 0, std::move(text)};
    }

    std::string to_string() const;
    friend bool operator==(const PipelineError&, const PipelineError&) = default;
};

// Errors of changes made to one effect (`update_effect`).
struct EffectError {
    enum class Kind { Pipeline, WrongType, AudioProcessing };
    Kind kind;
    PipelineError pipeline = PipelineError::lock_poisoned();  // Pipeline
    EffectType expected = EffectType::Custom;                 // WrongType
    std::string text;                                         // AudioProcessing: the module's display text

    EffectError(PipelineError e) : kind(Kind::Pipeline), pipeline(std::move(e)) {}
    static EffectError wrong_type(EffectType expected) { return EffectError(Kind::WrongType, expected, {}); }
    static EffectError audio_processing(std::string text) {
        return EffectError(Kind::AudioProcessing, EffectType::Apm, std::move(text));
    }

    std::string to_string() const;
    friend bool operator==(const EffectError&, const EffectError&) = default;

private:
    EffectError(Kind k, EffectType t, std::string s) : kind(k), expected(t), text(std::move(s)) {}
};

namespace pipeline_detail {

template <class R>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {
    using value_type = T;
};

// What `update_effect` returns for a change whose own result is R: void and plain
// values succeed, a Result keeps its value and has its error turned into EffectError.
template <class R>
struct UpdateResult {
    using type = Result<R, EffectError>;
};
template <>
struct UpdateResult<void> {
    using type = Result<void, EffectError>;
};
template <class T, class E>
struct UpdateResult<Result<T, E>> {
    using type = Result<T, EffectError>;
};

template <class F, class Arg>
using UpdateResultOf = typename UpdateResult<std::remove_cvref_t<std::invoke_result_t<F, Arg>>>::type;

template <class F, class Arg>
UpdateResultOf<F&, Arg&> run_change(F& change, Arg& arg) {
    using Raw = std::remove_cvref_t<std::invoke_result_t<F&, Arg&>>;
    if constexpr (std::is_void_v<Raw>) {
        std::invoke(change, arg);
        return {};
    } else if constexpr (IsResult<Raw>::value) {
        auto r = std::invoke(change, arg);
        if (!r) return err(EffectError(std::move(r).error()));
        if constexpr (std::is_void_v<typename IsResult<Raw>::value_type>) {
            return {};
        } else {
            return std::move(r).value();
        }
    } else {
        return std::invoke(change, arg);
    }
}

}  // namespace pipeline_detail

class Pipeline {
public:
    Pipeline() = default;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Places `effect` before the element at `index` (`index` == len() appends) and
    // returns its new id. Fails when `index` > len(); the effect is then released.
    Result<uint32_t, PipelineError> insert(size_t index, Effect effect);

    // Moves the effect with `id` so that it lands where position `new_index` of the
    // list before the move was: [A, B, C] with A moved to 2 is [B, A, C], to 3 is
    // [B, C, A]. Fails when `new_index` > len() (checked first) or the id is unknown.
    Result<void, PipelineError> move(uint32_t id, size_t new_index);

    // Takes the effect out and releases it (after the lock is let go, so a slow or
    // re-entrant destructor never runs under the lock).
    Result<void, PipelineError> remove(uint32_t id);

    Result<uint32_t, PipelineError> get_id(size_t index) const;
    Result<size_t, PipelineError> get_index(uint32_t id) const;
    Result<EffectType, PipelineError> get_type(uint32_t id) const;

    // Number of effects; 0 once the pipeline is poisoned.
    size_t len() const;
    bool is_poisoned() const;

    // Runs the slot through every effect in order, under the lock; the slot then holds
    // the result (possibly nothing). A poisoned pipeline empties the slot and fails.
    // Allocates nothing itself.
    Result<void, PipelineError> process(std::optional<Block>& slot);

    // JSON array of the effects' dumps, in pipeline order.
    Result<nlohmann::json, PipelineError> dump() const;

    // Runs `change(Effect&)` on the effect with `id` under the lock. The change may
    // return nothing, a value, or a Result whose error converts to EffectError; the
    // effect keeps its id and its place.
    template <class F>
    pipeline_detail::UpdateResultOf<F&, Effect&> update_effect(uint32_t id, F&& change);

    // As `update_effect` for an effect of kind K only: `change(K&)`; an effect of any
    // other kind fails with `WrongType` naming K's type.
    template <class K, class F>
    pipeline_detail::UpdateResultOf<F&, K&> update_effect_as(uint32_t id, F&& change);

    // For hosts: runs `change(T&)` on the custom effect with `id` when it is a T (a
    // CustomEffect subclass); any other effect fails with `WrongType` (Custom).
    template <class T, class F>
        requires std::derived_from<T, CustomEffect>
    pipeline_detail::UpdateResultOf<F&, T&> update_custom(uint32_t id, F&& change);

private:
    // Effects are boxed: reordering moves pointers only, and an effect keeps its
    // address for its whole life.
    struct Entry {
        uint32_t id;
        std::unique_ptr<Effect> effect;
    };

    std::vector<Entry>::iterator find(uint32_t id);
    std::vector<Entry>::const_iterator find(uint32_t id) const;

    // Runs effect code with the lock held; marks the pipeline poisoned if it throws.
    template <class F>
    decltype(auto) guarded(F&& f) const {
        try {
            return std::forward<F>(f)();
        } catch (...) {
            mark_poisoned();
            throw;
        }
    }
    void mark_poisoned() const noexcept;

    mutable std::mutex mu_;
    mutable bool poisoned_ = false;  // guarded by mu_
    std::vector<Entry> effects_;     // guarded by mu_
};

template <class F>
pipeline_detail::UpdateResultOf<F&, Effect&> Pipeline::update_effect(uint32_t id, F&& change) {
    std::lock_guard lock(mu_);
    if (poisoned_) return err(PipelineError::lock_poisoned());
    const auto it = find(id);
    if (it == effects_.end()) return err(PipelineError::effect_not_found(id));
    return guarded([&] { return pipeline_detail::run_change(change, *it->effect); });
}

template <class K, class F>
pipeline_detail::UpdateResultOf<F&, K&> Pipeline::update_effect_as(uint32_t id, F&& change) {
    std::lock_guard lock(mu_);
    if (poisoned_) return err(PipelineError::lock_poisoned());
    const auto it = find(id);
    if (it == effects_.end()) return err(PipelineError::effect_not_found(id));
    K* kind = it->effect->template get_if<K>();
    if (!kind) return err(EffectError::wrong_type(K::kType));
    return guarded([&] { return pipeline_detail::run_change(change, *kind); });
}

template <class T, class F>
    requires std::derived_from<T, CustomEffect>
pipeline_detail::UpdateResultOf<F&, T&> Pipeline::update_custom(uint32_t id, F&& change) {
    using Out = pipeline_detail::UpdateResultOf<F&, T&>;
    return update_effect_as<CustomKind>(id, [&](CustomKind& kind) -> Out {
        T* effect = dynamic_cast<T*>(&kind.get());
        if (!effect) return err(EffectError::wrong_type(EffectType::Custom));
        return pipeline_detail::run_change(change, *effect);
    });
}

}  // namespace vorn
