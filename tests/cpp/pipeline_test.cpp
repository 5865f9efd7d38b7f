/*
 * Tests Pipeline, an ordered list of effects addressed by ids, using GoogleTest. The test effects
 * derive from CustomEffect: one records calls and its destruction into a shared Journal, one
 * scales samples, one holds blocks back and one throws on demand. Small helpers build blocks, list
 * ids in order and pull out error texts. The tests cover insertion, moving, removal and lookup
 * with exact error messages, processing of full and empty slots, dumps, in-place updates,
 * poisoning after an effect throws, and changes made from another thread. A replaced global
 * operator new counts allocations, so that processing can be shown to allocate nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/pipeline/pipeline.hpp"
#include "audio/vad.hpp"

using namespace vorn;

// Counts allocations made on the current thread while counting is switched on, so a
// test can show that processing a block allocates nothing.
namespace {
// These are thread_local, so allocations made on other threads never add to the count, and each
// thread switches counting on and off for itself.
thread_local bool g_count_allocations = false;
thread_local size_t g_allocations = 0;
}  // namespace

// GCC cannot see that this pair belongs together once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // The count is taken before malloc, so a failed allocation still counts. A zero size becomes 1
    // so that new of zero bytes still returns a distinct non-null pointer.
    if (g_count_allocations) ++g_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The nothrow form counts the same way but returns null instead of throwing when malloc fails.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (g_count_allocations) ++g_allocations;
    return std::malloc(size ? size : 1);
}
// The array forms forward to the scalar forms, so each array allocation is counted exactly once.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
// Every form of delete must pair with the replaced forms of new above.
void operator delete(void* p) noexcept { std::free(p); }
// The size is ignored because free needs only the pointer that malloc returned.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Shared record of what the test effects did, in order.
struct Journal {
    // Entries are appended in call order across all probes sharing the journal, so a test can read
    // the order in which effects ran.
    std::vector<std::string> processed;  // "<name>" or "<name>:empty" per process call
    std::vector<std::string> destroyed;
};

// Records its calls and its destruction; changes nothing.
class Probe : public CustomEffect {
public:
    Probe(std::string name, std::shared_ptr<Journal> journal) : name_(std::move(name)), journal_(std::move(journal)) {}
    // Logging destruction lets tests see exactly when the pipeline releases an effect.
    ~Probe() override { journal_->destroyed.push_back(name_); }
    // The block is never modified; only its presence decides which form of entry is recorded.
    void process(std::optional<Block>& slot) override {
        journal_->processed.push_back(slot ? name_ : name_ + ":empty");
    }
    nlohmann::json dump() const override { return {{"type", "probe"}, {"name", name_}}; }

private:
    std::string name_;
    std::shared_ptr<Journal> journal_;
};

// Multiplies every sample by a factor.
class Scale : public CustomEffect {
public:
    // The parameter shadows the member, so factor(factor) initialises the public field from the
    // argument.
    explicit Scale(float factor) : factor(factor) {}
    void process(std::optional<Block>& slot) override {
        // An empty slot is passed on untouched.
        if (!slot) return;
        for (float& s : slot->samples) s *= factor;
    }
    nlohmann::json dump() const override { return {{"type", "scale"}, {"factor", factor}}; }
    // The field is public so that update_custom callbacks can change it in place between blocks.
    float factor;
};

// Holds blocks back: keeps up to `depth` blocks and releases the oldest once more
// arrive; also releases a held block when called with an empty slot.
class HoldBack : public CustomEffect {
public:
    explicit HoldBack(size_t depth) : depth_(depth) {}
    void process(std::optional<Block>& slot) override {
        if (slot) {
            held_.push_back(std::move(*slot));
            slot.reset();
        }
        // With depth 1, the first block leaves one held and the slot empty. The second makes two
        // held, which exceeds 1, so the first comes out. While draining, one block comes out per
        // call even below the depth, until none are left.
        if (held_.size() > depth_ || (!held_.empty() && draining)) {
            slot.emplace(std::move(held_.front()));
            held_.pop_front();
        }
    }
    // The dump reports how many blocks are currently held.
    nlohmann::json dump() const override { return {{"type", "hold"}, {"held", held_.size()}}; }
    // This flag is switched on through update_custom to empty the queue using calls with empty
    // slots.
    bool draining = false;

private:
    size_t depth_;
    std::deque<Block> held_;
};

// Throws from the operations switched on.
class Faulty : public CustomEffect {
public:
    // Both flags start off, so a fresh Faulty behaves like a pass-through effect until a test
    // enables one.
    bool throw_on_process = false;
    bool throw_on_dump = false;
    void process(std::optional<Block>&) override {
        if (throw_on_process) throw std::runtime_error("effect failed");
    }
    nlohmann::json dump() const override {
        if (throw_on_dump) throw std::runtime_error("dump failed");
        // A successful dump is the JSON string "faulty" rather than an object.
        return "faulty";
    }
};

// Builds T on the heap and hands ownership to Effect::custom, so each test can write
// custom<Scale>(2.0f).
template <class T, class... Args>
Effect custom(Args&&... args) {
    return Effect::custom(std::make_unique<T>(std::forward<Args>(args)...));
}

Block block_of(float value) {
    Block b;
    // Every sample gets the same value; the other Block fields keep their defaults.
    b.samples.fill(value);
    return b;
}

std::vector<uint32_t> ids_of(const Pipeline& p) {
    std::vector<uint32_t> ids;
    // Each index below len() is expected to resolve, so the result is dereferenced unchecked.
    for (size_t i = 0; i < p.len(); ++i) ids.push_back(*p.get_id(i));
    return ids;
}

template <class R>
std::string error_text(const R& r) {
    // A successful result records a test failure and yields a placeholder, so error() is only read
    // when there is an error.
    EXPECT_FALSE(r);
    return r ? std::string("<no error>") : r.error().to_string();
}

// A pipeline of three probes "A", "B", "C", in that order.
struct ThreeProbes {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    Pipeline pipeline;
    uint32_t a, b, c;
    ThreeProbes() {
        // Inserting at 0, 1 and 2 appends each probe, giving the order ABC.
        a = *pipeline.insert(0, custom<Probe>("A", journal));
        b = *pipeline.insert(1, custom<Probe>("B", journal));
        c = *pipeline.insert(2, custom<Probe>("C", journal));
    }
    std::string order() const {
        std::string s;
        // An id that belongs to none of the three shows up as '?'.
        for (uint32_t id : ids_of(pipeline)) s += id == a ? 'A' : id == b ? 'B' : id == c ? 'C' : '?';
        return s;
    }
    // Any name other than 'A' or 'B' maps to c.
    uint32_t id(char name) const { return name == 'A' ? a : name == 'B' ? b : c; }
};

}  // namespace

// An empty pipeline passes a block through unchanged and dumps as an empty JSON array.
TEST(Pipeline, StartsEmpty) {
    Pipeline p;
    EXPECT_EQ(p.len(), 0u);
    EXPECT_FALSE(p.is_poisoned());
    EXPECT_EQ(p.dump()->dump(), "[]");
    std::optional<Block> slot = block_of(0.5f);
    ASSERT_TRUE(p.process(slot));
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->samples[0], 0.5f);
}

// Insert puts the new effect before the one currently at the index, and an index equal to len()
// appends.
TEST(Pipeline, InsertPlacesBeforeTheIndexAndReportsIdIndexAndType) {
    Pipeline p;
    const auto first = p.insert(0, custom<Scale>(1.0f));
    ASSERT_TRUE(first);
    EXPECT_NE(*first, 0u);
    EXPECT_EQ(p.len(), 1u);
    EXPECT_EQ(*p.get_index(*first), 0u);
    EXPECT_EQ(*p.get_id(0), *first);
    EXPECT_EQ(*p.get_type(*first), EffectType::Custom);

    const uint32_t appended = *p.insert(1, custom<Scale>(1.0f));  // index == len appends
    const uint32_t front = *p.insert(0, custom<Scale>(1.0f));
    const uint32_t middle = *p.insert(2, custom<Scale>(1.0f));
    // Trace: [first], then insert at 1 gives [first, appended], at 0 gives [front, first,
    // appended], and at 2 gives [front, first, middle, appended].
    EXPECT_EQ(ids_of(p), (std::vector<uint32_t>{front, *first, middle, appended}));
    // get_id and get_index must be inverses at every position.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(*p.get_index(*p.get_id(i)), i);
}

TEST(Effect, CustomEffectMustNotBeNull) {
    EXPECT_THROW(Effect::custom(nullptr), std::invalid_argument);
    EXPECT_EQ(custom<Scale>(1.0f).type(), EffectType::Custom);
}

// Inserts alternate between two pipelines, so the uniqueness check covers ids from both.
TEST(Pipeline, IdsAreNonZeroAndUniqueAcrossPipelines) {
    Pipeline p1, p2;
    std::set<uint32_t> seen;
    for (int i = 0; i < 300; ++i) {
        Pipeline& p = i % 2 ? p1 : p2;
        const auto id = p.insert(p.len(), custom<Scale>(1.0f));
        ASSERT_TRUE(id);
        EXPECT_NE(*id, 0u);
        EXPECT_TRUE(seen.insert(*id).second) << "id " << *id << " handed out twice";
    }
    // A removed effect's id is not handed out again.
    const uint32_t gone = *p1.get_id(0);
    ASSERT_TRUE(p1.remove(gone));
    // Fifty fresh inserts after the removal must all differ from the freed id.
    for (int i = 0; i < 50; ++i) EXPECT_NE(*p1.insert(0, custom<Scale>(1.0f)), gone);
}

// Each case gives how many effects to set up first, the failing operation and its exact message.
// Insert accepts an index up to len() and get_id only below it, yet both report the current length
// as max: with 3 effects, insert(4) and get_id(3) fail, naming max 3.
TEST(Pipeline, FailedOperationsReportExactTextsAndLeaveTheListUnchanged) {
    struct Case {
        size_t effects;
        std::function<std::string(Pipeline&)> op;
        std::string text;
    };
    const Case cases[] = {
        {0, [](Pipeline& p) { return error_text(p.insert(2, custom<Scale>(1.0f))); },
         "index 2 out of bounds for index (max: 0)"},
        {3, [](Pipeline& p) { return error_text(p.insert(4, custom<Scale>(1.0f))); },
         "index 4 out of bounds for index (max: 3)"},
        {0, [](Pipeline& p) { return error_text(p.get_id(0)); }, "index 0 out of bounds for index (max: 0)"},
        {3, [](Pipeline& p) { return error_text(p.get_id(3)); }, "index 3 out of bounds for index (max: 3)"},
        {3, [](Pipeline& p) { return error_text(p.move(p.get_id(0).value(), 5)); },
         "index 5 out of bounds for new_index (max: 3)"},
        // The index is checked before the id.
        {3, [](Pipeline& p) { return error_text(p.move(12345, 4)); }, "index 4 out of bounds for new_index (max: 3)"},
        {3, [](Pipeline& p) { return error_text(p.move(12345, 1)); }, "effect with id 12345 not found"},
        {3, [](Pipeline& p) { return error_text(p.remove(12345)); }, "effect with id 12345 not found"},
        {0, [](Pipeline& p) { return error_text(p.remove(12345)); }, "effect with id 12345 not found"},
        {3, [](Pipeline& p) { return error_text(p.get_index(12345)); }, "effect with id 12345 not found"},
        {3, [](Pipeline& p) { return error_text(p.get_type(12345)); }, "effect with id 12345 not found"},
        {3, [](Pipeline& p) { return error_text(p.update_effect(12345, [](Effect&) {})); },
         "effect with id 12345 not found"},
    };
    // Every case also checks that the failure left the same ids in the same order and the same
    // number of dumped effects.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Pipeline p;
        for (size_t i = 0; i < c.effects; ++i) ASSERT_TRUE(p.insert(i, custom<Scale>(1.0f)));
        const auto before = ids_of(p);
        // This guards that 12345 is really unused; otherwise a not-found case would test nothing.
        ASSERT_EQ(std::count(before.begin(), before.end(), 12345u), 0);
        EXPECT_EQ(c.op(p), c.text);
        EXPECT_EQ(ids_of(p), before);
        EXPECT_EQ(p.dump()->size(), c.effects);
    }
}

// new_index counts positions in the list as it was before the move. Moving A to 2 in ABC places A
// before C, giving BAC. Moving A to 1 places it before B, which already follows A, so nothing
// changes. Moving to 3 places the effect at the end.
TEST(Pipeline, MoveTargetsThePositionBeforeTheMove) {
    struct Case {
        char effect;
        size_t new_index;
        const char* result;
    };
    const Case cases[] = {
        {'A', 0, "ABC"}, {'A', 1, "ABC"}, {'A', 2, "BAC"}, {'A', 3, "BCA"},  //
        {'B', 0, "BAC"}, {'B', 1, "ABC"}, {'B', 2, "ABC"}, {'B', 3, "ACB"},  //
        {'C', 0, "CAB"}, {'C', 1, "ACB"}, {'C', 2, "ABC"}, {'C', 3, "ABC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.effect) + " to " + std::to_string(c.new_index));
        // A fresh ThreeProbes per case keeps the journal holding just this case's single process
        // call.
        ThreeProbes t;
        ASSERT_TRUE(t.pipeline.move(t.id(c.effect), c.new_index));
        EXPECT_EQ(t.order(), c.result);
        // Blocks pass the effects in the new order, and ids stay with their effects.
        std::optional<Block> slot = block_of(0.0f);
        ASSERT_TRUE(t.pipeline.process(slot));
        std::string processed;
        for (const auto& name : t.journal->processed) processed += name;
        EXPECT_EQ(processed, c.result);
        // The moved effect's index must equal its letter's position in the expected order string.
        EXPECT_EQ(*t.pipeline.get_index(t.id(c.effect)), std::string(c.result).find(c.effect));
    }
}

TEST(Pipeline, RemoveReleasesTheEffectAtOnceAndKeepsTheOthersInOrder) {
    ThreeProbes t;
    // Removal destroys the effect before remove returns, not later.
    ASSERT_TRUE(t.pipeline.remove(t.b));
    EXPECT_EQ(t.journal->destroyed, std::vector<std::string>{"B"});
    EXPECT_EQ(t.order(), "AC");
    EXPECT_EQ(error_text(t.pipeline.get_index(t.b)), "effect with id " + std::to_string(t.b) + " not found");
    EXPECT_EQ(error_text(t.pipeline.remove(t.b)), "effect with id " + std::to_string(t.b) + " not found");
    // A second remove of the same id fails and destroys nothing more.
    EXPECT_EQ(t.journal->destroyed.size(), 1u);
}

TEST(Pipeline, EffectsAreReleasedWhenTheLastHolderDrops) {
    auto journal = std::make_shared<Journal>();
    auto pipeline = std::make_shared<Pipeline>();
    ASSERT_TRUE(pipeline->insert(0, custom<Probe>("A", journal)));
    ASSERT_TRUE(pipeline->insert(1, custom<Probe>("B", journal)));
    // The pipeline has two owners, and its effects must survive until the last one lets go.
    std::shared_ptr<Pipeline> other_holder = pipeline;
    pipeline.reset();
    EXPECT_TRUE(journal->destroyed.empty());
    other_holder.reset();
    std::vector<std::string> destroyed = journal->destroyed;
    // The names are sorted because this test does not fix the order in which effects are
    // destroyed.
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(destroyed, (std::vector<std::string>{"A", "B"}));
}

TEST(Pipeline, FailedInsertReleasesTheEffect) {
    auto journal = std::make_shared<Journal>();
    Pipeline p;
    // Index 1 is out of bounds on an empty pipeline. The rejected effect must be destroyed, not
    // kept.
    EXPECT_FALSE(p.insert(1, custom<Probe>("A", journal)));
    EXPECT_EQ(journal->destroyed, std::vector<std::string>{"A"});
}

TEST(Pipeline, ProcessRunsEveryEffectInOrderOnTheBlock) {
    Pipeline p;
    ASSERT_TRUE(p.insert(0, custom<Scale>(2.0f)));
    ASSERT_TRUE(p.insert(1, custom<Scale>(-3.0f)));
    std::optional<Block> slot = block_of(0.25f);
    slot->flag = true;
    ASSERT_TRUE(p.process(slot));
    ASSERT_TRUE(slot);
    // Trace: 0.25 times 2 gives 0.5, and times -3 gives -1.5. The second assertion checks that the
    // flag field passes through the effects untouched.
    EXPECT_TRUE(std::all_of(slot->samples.begin(), slot->samples.end(), [](float s) { return s == -1.5f; }));
    EXPECT_TRUE(slot->flag);
}

// HoldBack with depth 1 sits before a probe. Call one is held, so the probe sees an empty slot.
// Call two releases the 1.0 block. Once draining is on, call three releases the 2.0 block from an
// empty slot, and call four finds nothing held.
TEST(Pipeline, EffectsMayHoldBlocksBackAndReleaseThemLater) {
    auto journal = std::make_shared<Journal>();
    Pipeline p;
    const uint32_t hold = *p.insert(0, custom<HoldBack>(1));
    ASSERT_TRUE(p.insert(1, custom<Probe>("after", journal)));

    std::optional<Block> slot = block_of(1.0f);
    ASSERT_TRUE(p.process(slot));
    EXPECT_FALSE(slot) << "the first block is held back";

    slot = block_of(2.0f);
    ASSERT_TRUE(p.process(slot));
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->samples[0], 1.0f) << "the held block comes out one call later";

    // Effects are called with an empty slot too, and may fill it.
    ASSERT_TRUE(p.update_custom<HoldBack>(hold, [](HoldBack& h) { h.draining = true; }));
    slot.reset();
    ASSERT_TRUE(p.process(slot));
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->samples[0], 2.0f);
    slot.reset();
    ASSERT_TRUE(p.process(slot));
    EXPECT_FALSE(slot);

    EXPECT_EQ(journal->processed, (std::vector<std::string>{"after:empty", "after", "after", "after:empty"}));
}

TEST(Pipeline, ProcessAllocatesNothing) {
    Pipeline p;
    ASSERT_TRUE(p.insert(0, custom<Scale>(0.5f)));
    ASSERT_TRUE(p.insert(1, custom<Scale>(2.0f)));
    // 0.5 times 2 gives 1, so the sample is back at 1.0 after every pass, and the check after the
    // loop confirms all ten passes ran on the same block.
    std::optional<Block> slot = block_of(1.0f);
    // Set-up allocations happen before counting starts, so only the ten process calls are
    // measured.
    g_allocations = 0;
    g_count_allocations = true;
    for (int i = 0; i < 10; ++i) {
        if (!p.process(slot)) break;
    }
    // Counting is switched off before the expectations, whose failure messages may allocate.
    g_count_allocations = false;
    EXPECT_EQ(g_allocations, 0u);
    EXPECT_EQ(slot->samples[7], 1.0f);
}

TEST(Pipeline, VoiceActivityEffectAllocatesNothingPerBlock) {
    Pipeline p;
    ASSERT_TRUE(p.insert(0, Effect(VadProcessor({SensitivityRange{}, SensitivityRange{-40, -50}}))));
    // Blocks are made beforehand; the effect queues, analyses and releases them.
    std::vector<Block> blocks(40);
    for (size_t b = 0; b < blocks.size(); ++b)
        for (size_t i = 0; i < kSamplesPerBlock; ++i)
            blocks[b].samples[i] = 0.1f * std::sin(0.01f * static_cast<float>(i + b * kSamplesPerBlock));
    size_t released = 0;
    g_allocations = 0;
    g_count_allocations = true;
    for (Block& b : blocks) {
        std::optional<Block> slot(std::move(b));
        if (!p.process(slot)) break;
        released += slot.has_value();
    }
    g_count_allocations = false;
    EXPECT_EQ(g_allocations, 0u);
    // Exactly kDelayBlocks blocks are expected to stay inside the effect, so every other block
    // comes back out.
    EXPECT_EQ(released, blocks.size() - VadProcessor::kDelayBlocks);
}

TEST(Pipeline, DumpListsEffectDumpsInPipelineOrder) {
    Pipeline p;
    const uint32_t half = *p.insert(0, custom<Scale>(0.5f));
    // Trace: [half] becomes [hold, half] after this insert, and moving half to 0 gives [half,
    // hold], the order the dump must show.
    ASSERT_TRUE(p.insert(0, custom<HoldBack>(2)));
    ASSERT_TRUE(p.move(half, 0));
    const auto dumped = p.dump();
    ASSERT_TRUE(dumped);
    EXPECT_EQ(*dumped, nlohmann::json::parse(R"([{"type":"scale","factor":0.5},{"type":"hold","held":0}])"));
}

TEST(Pipeline, UpdateEffectChangesTheEffectInPlace) {
    Pipeline p;
    ASSERT_TRUE(p.insert(0, custom<Scale>(1.0f)));
    const uint32_t id = *p.insert(1, custom<Scale>(1.0f));

    // A change may return nothing, a value, or a result.
    ASSERT_TRUE(p.update_custom<Scale>(id, [](Scale& s) { s.factor = 4.0f; }));
    const auto type = p.update_effect(id, [](Effect& e) { return e.type(); });
    ASSERT_TRUE(type);
    EXPECT_EQ(*type, EffectType::Custom);
    const auto refused = p.update_custom<Scale>(
        id, [](Scale&) -> Result<int, EffectError> { return err(EffectError::audio_processing("unknown apm error")); });
    EXPECT_EQ(error_text(refused), "unknown apm error");
    // update_effect_as hands over the CustomKind, whose get() reaches the CustomEffect; cast to
    // Scale, it reads the factor 4 set above, so the result is 8.
    const auto doubled = p.update_effect_as<CustomKind>(id, [](CustomKind& k) -> Result<float, EffectError> {
        return static_cast<Scale&>(k.get()).factor * 2;
    });
    ASSERT_TRUE(doubled);
    EXPECT_EQ(*doubled, 8.0f);

    EXPECT_EQ(*p.get_index(id), 1u);
    std::optional<Block> slot = block_of(1.0f);
    // The first Scale leaves 1.0 as it is, and the updated one multiplies it by 4.
    ASSERT_TRUE(p.process(slot));
    EXPECT_EQ(slot->samples[0], 4.0f);
}

TEST(Pipeline, UpdateOfAnotherTypeFailsWithWrongType) {
    Pipeline p;
    const uint32_t id = *p.insert(0, custom<Scale>(3.0f));
    bool ran = false;
    // The stored effect is a Scale, not a HoldBack. The test expects the type error naming Custom,
    // the callback never to run and the factor to stay 3.
    const auto r = p.update_custom<HoldBack>(id, [&](HoldBack&) { ran = true; });
    EXPECT_EQ(error_text(r), "effect is not of type Custom");
    EXPECT_FALSE(ran);
    EXPECT_EQ(p.dump()->at(0).at("factor"), 3.0f);
}

TEST(EffectError, Texts) {
    struct Case {
        EffectError error;
        const char* text;
    };
    // wrong_type names the expected type, while the other constructors carry their message or the
    // id into the text.
    const Case cases[] = {
        {EffectError::wrong_type(EffectType::Vad), "effect is not of type Vad"},
        {EffectError::wrong_type(EffectType::Apm), "effect is not of type Apm"},
        {EffectError::wrong_type(EffectType::Vi), "effect is not of type Vi"},
        {EffectError::wrong_type(EffectType::Custom), "effect is not of type Custom"},
        {EffectError::audio_processing("unknown apm error"), "unknown apm error"},
        {PipelineError::lock_poisoned(), "lock poisoned"},
        {PipelineError::effect_not_found(7), "effect with id 7 not found"},
        {PipelineError::audio_processing_failed("failed to initialize apm (bad parameter)"),
         "failed to initialize apm (bad parameter)"},
        {PipelineError::voice_isolation_failed("failed to initialize voice isolation (no model)"),
         "failed to initialize voice isolation (no model)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(Pipeline, AnEffectThatThrowsPoisonsThePipeline) {
    struct Route {
        const char* name;
        std::function<void(Pipeline&, uint32_t)> fail;
    };
    // Each route makes the Faulty effect throw in a different operation: process, dump, or a
    // change callback. Every route must leave the pipeline in the same poisoned state.
    const Route routes[] = {
        {"process",
         [](Pipeline& p, uint32_t id) {
             ASSERT_TRUE(p.update_custom<Faulty>(id, [](Faulty& f) { f.throw_on_process = true; }));
             std::optional<Block> slot = block_of(1.0f);
             EXPECT_THROW((void)p.process(slot), std::runtime_error);
         }},
        {"dump",
         [](Pipeline& p, uint32_t id) {
             ASSERT_TRUE(p.update_custom<Faulty>(id, [](Faulty& f) { f.throw_on_dump = true; }));
             EXPECT_THROW((void)p.dump(), std::runtime_error);
         }},
        {"update",
         [](Pipeline& p, uint32_t id) {
             EXPECT_THROW((void)p.update_effect(id, [](Effect&) { throw std::logic_error("change failed"); }),
                          std::logic_error);
         }},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        auto journal = std::make_shared<Journal>();
        {
            Pipeline p;
            const uint32_t probe = *p.insert(0, custom<Probe>("probe", journal));
            const uint32_t faulty = *p.insert(1, custom<Faulty>());
            route.fail(p, faulty);
            EXPECT_TRUE(p.is_poisoned());
            // Once poisoned, the pipeline reports no effects, even though neither effect has been
            // destroyed yet.
            EXPECT_EQ(p.len(), 0u);

            const std::string poisoned = "lock poisoned";
            EXPECT_EQ(error_text(p.insert(0, custom<Scale>(1.0f))), poisoned);
            // Ids that were valid before the failure now give the poisoned error too, not "not
            // found".
            EXPECT_EQ(error_text(p.move(probe, 2)), poisoned);
            EXPECT_EQ(error_text(p.remove(probe)), poisoned);
            EXPECT_EQ(error_text(p.get_id(0)), poisoned);
            EXPECT_EQ(error_text(p.get_index(probe)), poisoned);
            EXPECT_EQ(error_text(p.get_type(probe)), poisoned);
            EXPECT_EQ(error_text(p.dump()), poisoned);
            EXPECT_EQ(error_text(p.update_effect(probe, [](Effect&) {})), poisoned);
            EXPECT_EQ(error_text(p.update_custom<Probe>(probe, [](Probe&) {})), poisoned);
            // The block is dropped, and no effect runs any more.
            const size_t calls = journal->processed.size();
            std::optional<Block> slot = block_of(1.0f);
            EXPECT_EQ(error_text(p.process(slot)), poisoned);
            EXPECT_FALSE(slot);
            EXPECT_EQ(journal->processed.size(), calls);
            EXPECT_TRUE(journal->destroyed.empty());
        }
        // Only the probe writes to the journal, so its name alone shows that the dropped pipeline
        // released the effects it still owned.
        EXPECT_EQ(journal->destroyed, std::vector<std::string>{"probe"}) << "effects are released on drop";
    }
}

// Another thread keeps inserting a factor-1 Scale, moving the doubler and removing the insert,
// while the main thread processes 2000 blocks. Each block must come out doubled exactly once,
// never skipped and never twice.
TEST(Pipeline, ChangesFromAnotherThreadSerialiseWithProcessing) {
    auto p = std::make_shared<Pipeline>();
    const uint32_t doubler = *p->insert(0, custom<Scale>(2.0f));
    std::atomic<bool> done = false;
    std::thread changer([&] {
        size_t i = 0;
        while (!done) {
            // Only this thread changes the list, so len() read just before the insert stays
            // current, and i % (len + 1) is always a valid index.
            const uint32_t id = *p->insert(i % (p->len() + 1), custom<Scale>(1.0f));
            (void)p->move(doubler, i % (p->len() + 1));
            (void)p->remove(id);
            ++i;
        }
    });
    bool all_doubled_once = true;
    for (int i = 0; i < 2000; ++i) {
        std::optional<Block> slot = block_of(1.0f);
        ASSERT_TRUE(p->process(slot));
        // Results are folded into one flag, and a single expectation after the join covers all
        // 2000 blocks.
        all_doubled_once = all_doubled_once && slot && slot->samples[0] == 2.0f && slot->samples[1919] == 2.0f;
    }
    done = true;
    changer.join();
    EXPECT_TRUE(all_doubled_once);
    // Each inserted Scale is removed in the same iteration, so only the doubler is left once the
    // changer stops.
    EXPECT_EQ(ids_of(*p), std::vector<uint32_t>{doubler});
}
