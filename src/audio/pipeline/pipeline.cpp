/*
 * Implements the locked effect list and its error texts. Each pipeline operation takes mu_ and
 * then checks poisoned_. Every operation except len and is_poisoned fails with LockPoisoned once
 * the flag is set. Effects are found by id with a linear scan. Ids come from EffectId::generate at
 * insertion and follow the effect through moves. Calls into effect code (process, dump) go through
 * guarded, which sets poisoned_ before rethrowing. So an exception from any effect leaves the
 * whole pipeline unusable while the effects stay owned until it is dropped.
 */
#include "audio/pipeline/pipeline.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/random.hpp"

namespace vorn {

std::string PipelineError::to_string() const {
    switch (kind) {
        case Kind::IndexOutOfBounds:
            // For example "index 5 out of bounds for new_index (max: 3)".
            return "index " + std::to_string(index) + " out of bounds for " + what + " (max: " + std::to_string(max) +
                   ")";
        case Kind::EffectNotFound: return "effect with id " + std::to_string(effect_id) + " not found";
        case Kind::LockPoisoned: return "lock poisoned";
        case Kind::AudioProcessingFailed:
        case Kind::VoiceIsolationFailed: return text;
    }
    // Reached only for a kind value outside the enumerators.
    return text;
}

std::string EffectError::to_string() const {
    switch (kind) {
        case Kind::Pipeline: return pipeline.to_string();
        case Kind::WrongType: return "effect is not of type " + std::string(effect_type_name(expected));
        case Kind::AudioProcessing: return text;
    }
    return text;
}

std::vector<Pipeline::Entry>::iterator Pipeline::find(uint32_t id) {
    // Returns the first entry with the id, or end() when none matches.
    return std::find_if(effects_.begin(), effects_.end(), [id](const Entry& e) { return e.id == id; });
}

std::vector<Pipeline::Entry>::const_iterator Pipeline::find(uint32_t id) const {
    return std::find_if(effects_.begin(), effects_.end(), [id](const Entry& e) { return e.id == id; });
}

void Pipeline::mark_poisoned() const noexcept {
    // Set before logging, so the pipeline is poisoned even if logging fails. The catch keeps this
    // function noexcept.
    poisoned_ = true;
    try {
        VORN_ERROR("effect pipeline poisoned: an effect failed while holding the pipeline lock");
    } catch (...) {
    }
}

Result<uint32_t, PipelineError> Pipeline::insert(size_t index, Effect effect) {
    // Boxed before taking the lock so the allocation happens outside it. Because `boxed` outlives
    // `lock`, a rejected effect is destroyed after the lock is released.
    auto boxed = std::make_unique<Effect>(std::move(effect));
    std::lock_guard lock(mu_);
    if (poisoned_) return err(PipelineError::lock_poisoned());
    // index == size is accepted and appends.
    if (index > effects_.size()) return err(PipelineError::index_out_of_bounds(index, "index", effects_.size()));
    const uint32_t id = EffectId::generate();
    // Entries move without throwing, so a failed insertion (out of memory) leaves the
    // list as it was.
    effects_.insert(effects_.begin() + static_cast<std::ptrdiff_t>(index), Entry{id, std::move(boxed)});
    return id;
}

Result<void, PipelineError> Pipeline::move(uint32_t id, size_t new_index) {
    std::lock_guard lock(mu_);
    if (poisoned_) return err(PipelineError::lock_poisoned());
    if (new_index > effects_.size())
        return err(PipelineError::index_out_of_bounds(new_index, "new_index", effects_.size()));
    const auto it = find(id);
    if (it == effects_.end()) return err(PipelineError::effect_not_found(id));
    const size_t from = static_cast<size_t>(it - effects_.begin());
    // `new_index` counts positions of the list before the move: moving forward lands
    // one place earlier once the effect has left its old place.
    const size_t to = from < new_index ? new_index - 1 : new_index;
    const auto target = effects_.begin() + static_cast<std::ptrdiff_t>(to);
    // [A, B, C] with A moved to 3: from 0, to 2, rotate(A, B, end) gives [B, C, A]. C moved to 0
    // takes the second branch and gives [C, A, B]. A moved to 1 gives to == from and changes
    // nothing.
    if (to > from) {
        std::rotate(it, it + 1, target + 1);
    } else if (to < from) {
        std::rotate(target, it, it + 1);
    }
    return {};
}

Result<void, PipelineError> Pipeline::remove(uint32_t id) {
    std::unique_lock lock(mu_);
    if (poisoned_) return err(PipelineError::lock_poisoned());
    const auto it = find(id);
    if (it == effects_.end()) return err(PipelineError::effect_not_found(id));
    // Moved out first so that erase destroys only an empty pointer.
    std::unique_ptr<Effect> removed = std::move(it->effect);
    effects_.erase(it);
    // `removed` is released after the lock is let go.
    lock.unlock();
    return {};
}

Result<uint32_t, PipelineError> Pipeline::get_id(size_t index) const {
    std::lock_guard lock(mu_);
    if (poisoned_) return err(PipelineError::lock_poisoned());
    // Unlike insert, index == size is rejected here.
    if (index >= effects_.size()) return err(PipelineError::index_out_of_bounds(index, "index", effects_.size()));
    return effects_[index].id;
}

Result<size_t, PipelineError> Pipeline::get_index(uint32_t id) const {
    std::lock_guard lock(mu_);
    if (poisoned_) return err(PipelineError::lock_poisoned());
    const auto it = find(id);
    if (it == effects_.end()) return err(PipelineError::effect_not_found(id));
    return static_cast<size_t>(it - effects_.begin());
}

Result<EffectType, PipelineError> Pipeline::get_type(uint32_t id) const {
    std::lock_guard lock(mu_);
    if (poisoned_) return err(PipelineError::lock_poisoned());
    const auto it = find(id);
    if (it == effects_.end()) return err(PipelineError::effect_not_found(id));
    return it->effect->type();
}

size_t Pipeline::len() const {
    std::lock_guard lock(mu_);
    // Reports 0 rather than an error when poisoned.
    return poisoned_ ? 0 : effects_.size();
}

bool Pipeline::is_poisoned() const {
    std::lock_guard lock(mu_);
    return poisoned_;
}

Result<void, PipelineError> Pipeline::process(std::optional<Block>& slot) {
    std::lock_guard lock(mu_);
    if (poisoned_) {
        // Emptied so the caller gets no block from a poisoned pipeline.
        slot.reset();
        return err(PipelineError::lock_poisoned());
    }
    guarded([&] {
        // Each effect sees the slot as the previous one left it, and an empty slot still reaches
        // every effect. A throw stops the loop and poisons the pipeline.
        for (Entry& e : effects_) e.effect->process(slot);
    });
    return {};
}

Result<nlohmann::json, PipelineError> Pipeline::dump() const {
    std::lock_guard lock(mu_);
    if (poisoned_) return err(PipelineError::lock_poisoned());
    // A throwing dump also poisons the pipeline.
    return guarded([&] {
        nlohmann::json out = nlohmann::json::array();
        for (const Entry& e : effects_) out.push_back(e.effect->dump());
        return out;
    });
}

}  // namespace vorn
