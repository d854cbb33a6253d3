// The FireRed AED owners: their host quotes, their builds under one host-memory admission whose
// claim they hold, their reuse under equal keys, and the texts of each failure.
#include <tuple>

#include "actors/call_pinned_actor.h"
#include "aed_fixture.h"
#include "host_memory_fixtures.h"
#include "models/firered_aed/executor/owners.h"
#include "registry/pack_handle.h"

namespace vestral::models::firered_aed {
namespace {

using memory_admission::MemoryDomain;
using Span = execution::KvAxisSpan;
// The CPU backend is fixed here so that these builds do not depend on a GPU being present.
constexpr auto kCpu = ggml_runtime::GraphBackendKind::Cpu;

// The quotes are plain arithmetic over a path and a config: no pack is opened here, and the path
// shows up only as text in the resource id.
TEST(FireRedAedOwnerQuotes, PriceTheHandleTablesAndTheDecodersWorkingBytes) {
    auto encoder = quote_firered_aed_encoder_layers("/p.vstr", 2);
    ASSERT_TRUE(encoder) << encoder.error();
    EXPECT_EQ(encoder->resource_id, "firered-aed-encoder-runtime:/p.vstr");
    // Two layers at 272 bytes each give 544. Peak equals retained because the encoder's quote adds
    // no working bytes on top of its handle table.
    EXPECT_EQ(std::pair(encoder->peak_bytes, encoder->retained_bytes), std::pair(std::uint64_t{544}, std::uint64_t{544}));
    // The layer count itself fits in 64 bits, but multiplied by 272 it comes to about 2.7 times
    // UINT64_MAX, so the quote must report the overflow instead of wrapping to a small price.
    EXPECT_EQ(quote_firered_aed_encoder_layers("/p.vstr", UINT64_MAX / 100).error(), "firered-aed encoder layer-handle quote overflowed");

    FireRedConfig c;
    c.d_model = 32;
    c.decoder_n_layers = 2;
    c.vocab_size = 100;
    // The second number of each span is the capacity that reaches the resource id (self=63,
    // cross=800). A zero first number is what makes an axis count as empty further down.
    const FireRedAedKvPlan plan{{10, 63, 64}, {10, 800, 800}};
    auto decoder = quote_firered_aed_decoder_handles("/p.vstr", c, plan, {});
    ASSERT_TRUE(decoder) << decoder.error();
    EXPECT_EQ(decoder->resource_id, "firered-aed-decoder-runtime:/p.vstr:self=63:cross=800");
    // Handles 2 × (192 + 16 + 16); working bytes: a logits row and the cross rows, or the self cache
    // when the one-token graph is kept and that is larger.
    constexpr std::uint64_t kRows = 100 * 4 + 800 * 32 * 4, kSelfCache = 2 * 2 * 32 * 6300 * 2;
    // The rows cost 100 × 4 + 800 × 32 × 4 = 102800 bytes. A self cache of 63 positions would take
    // 256 × 63 = 16128, so the rows win; at 6300 positions it takes 1612800 and wins, but only
    // when the second option keeps the one-token graph. The middle case has the same large span
    // with that option off and falls back to the rows.
    for (const auto& [self, options, working] : {std::tuple{std::uint64_t{63}, FireRedAedDecodeOptions{0, 1}, kRows},
                                                 std::tuple{std::uint64_t{6300}, FireRedAedDecodeOptions{0, 0}, kRows},
                                                 std::tuple{std::uint64_t{6300}, FireRedAedDecodeOptions{0, 1}, kSelfCache}}) {
        auto quoted = quote_firered_aed_decoder_handles("/p.vstr", c, {{10, self, 6400}, plan.cross}, options);
        ASSERT_TRUE(quoted) << quoted.error();
        // Retained bytes stay at the two layers' handle tables in all three cases; the span and
        // the options move only the peak.
        EXPECT_EQ(quoted->retained_bytes, 448u);
        EXPECT_EQ(quoted->peak_bytes, 448u + working) << self;
    }

    EXPECT_EQ(quote_firered_aed_decoder_handles("/p.vstr", c, {{0, 63, 64}, {10, 800, 800}}, {}).error(),
              "encoder-decoder plan has an empty SelfAttentionKv axis");
    EXPECT_EQ(quote_firered_aed_decoder_handles("/p.vstr", c, {{10, 63, 64}, {0, 800, 800}}, {}).error(),
              "encoder-decoder plan has an empty CrossAttentionKv axis");
    // A logits row takes 4 bytes per vocabulary entry, so half of UINT64_MAX entries overflows in
    // that product, before the cross rows can be added.
    c.vocab_size = UINT64_MAX / 2;
    EXPECT_EQ(quote_firered_aed_decoder_handles("/p.vstr", c, plan, {}).error(), "firered-aed decoder logits quote overflowed");
}

// Opens the imported pack once per test and gives each test its own empty owner pools, so an owner
// left idle by one test cannot be served to another.
class FireRedAedOwners : public test::AedCheckpoint {
protected:
    void SetUp() override {
        test::AedCheckpoint::SetUp();
        // A skip raised in the base SetUp only returns from that call, so without this check the
        // lines below would go on to open a pack that may not be there.
        if (IsSkipped()) return;
        auto opened = ggml_runtime::open_runtime_source(test::imported_pack());
        ASSERT_TRUE(opened);
        pack.emplace(registry::PackHandle{std::move(*opened), nullptr, nullptr});
        // The source was moved into the pack handle above, so the model has to be read through the
        // handle and not through the opened result.
        auto read = read_firered_aed_pack_model(pack->source);
        ASSERT_TRUE(read) << read.error().to_string();
        model = std::make_shared<const FireRedAedPackModel>(std::move(*read));
    }

    // The self span stops one short of the decoder's position table and carries the full table
    // length as its cap. Only the cross capacity varies, so two builds from here differ in that
    // axis alone.
    FireRedAedDecoderBuild decoder_build(std::uint64_t cross) const {
        const std::uint64_t self = model->config.decoder_pe_len - 1;
        return {{{1, self, self + 1}, {1, cross, cross}}, {0, 1}, kCpu};
    }
    // The key comes from the pack source and the build's fields. It does not see the model's
    // config, so a changed model still maps to the same key.
    FireRedAedDecoderKey decoder_key(const FireRedAedDecoderBuild& build) const {
        return pools::runtime_owner_key(pack->source, {}, firered_aed_decoder_key_fields(build));
    }
    // Changes a copy of the model, so the shared one keeps the config that matches the pack. Only
    // captureless lambdas convert to this function pointer type.
    std::shared_ptr<const FireRedAedPackModel> with(void (*change)(FireRedConfig&)) const {
        auto changed = std::make_shared<FireRedAedPackModel>(*model);
        change(changed->config);
        return changed;
    }

    std::optional<registry::PackHandle> pack;
    std::shared_ptr<const FireRedAedPackModel> model;
    FireRedAedOwnerPool<FireRedAedEncoderKey, FireRedAedEncoderOwner> encoders =
        pools::new_named_owner_pool<FireRedAedEncoderKey, actors::PinnedActorOwner<FireRedAedEncoderOwner>>("vestral-firered-aed-encoder-owner");
    FireRedAedOwnerPool<FireRedAedDecoderKey, FireRedAedDecoderOwner> decoders =
        pools::new_named_owner_pool<FireRedAedDecoderKey, actors::PinnedActorOwner<FireRedAedDecoderOwner>>("vestral-firered-aed-decoder-owner");
};

template <class Checkout>
const void* runtime_of(Checkout& checkout) {
    // The runtime is reached through the owner's pinned actor, and only its address is brought
    // back, to be compared and not dereferenced. The function returns a value, so it cannot use
    // ASSERT and reports a failure through EXPECT and a null result.
    auto address = actors::call_pinned_actor(checkout.owner(), [](auto& owner) -> std::expected<const void*, std::string> { return owner.runtime.get(); });
    EXPECT_TRUE(address && *address);
    return address && *address ? **address : nullptr;
}

TEST_F(FireRedAedOwners, AnIdleOwnerServesAnEqualKeyAndTheCrossCapacitySeparatesDecoders) {
    const void* first = nullptr;
    {
        // The inner scope matters: leaving it gives the checkout back, and only then is the owner
        // idle for the next checkout under an equal key.
        auto encoder = checkout_exclusive_owner_firered_aed_encoder(encoders, pools::runtime_owner_key<pools::NoExtras>(pack->source, {}), *pack, model, kCpu);
        ASSERT_TRUE(encoder) << encoder.error().to_string();
        EXPECT_EQ(encoder->owner().retained_bytes(), model->config.encoder_n_layers * 272);
        first = runtime_of(*encoder);
    }
    auto again = checkout_exclusive_owner_firered_aed_encoder(encoders, pools::runtime_owner_key<pools::NoExtras>(pack->source, {}), *pack, model, kCpu);
    ASSERT_TRUE(again);
    EXPECT_EQ(runtime_of(*again), first);

    const auto narrow = decoder_build(400), wide = decoder_build(800);
    {
        auto decoder = checkout_exclusive_owner_firered_aed_decoder(decoders, decoder_key(narrow), *pack, model, narrow);
        ASSERT_TRUE(decoder) << decoder.error().to_string();
        EXPECT_EQ(decoder->owner().retained_bytes(), model->config.decoder_n_layers * 224);
        first = runtime_of(*decoder);
    }
    // The narrow owner is idle by now, so a key that left out the cross capacity would hand it out
    // here. The narrow checkout below then shows that building the wide one did not displace it.
    auto other = checkout_exclusive_owner_firered_aed_decoder(decoders, decoder_key(wide), *pack, model, wide);
    ASSERT_TRUE(other) << other.error().to_string();
    EXPECT_NE(runtime_of(*other), first);
    auto same = checkout_exclusive_owner_firered_aed_decoder(decoders, decoder_key(narrow), *pack, model, narrow);
    ASSERT_TRUE(same) << same.error().to_string();
    EXPECT_EQ(runtime_of(*same), first);
}

TEST_F(FireRedAedOwners, EachFailureReadsAsItsOwnError) {
    const auto key = pools::runtime_owner_key<pools::NoExtras>(pack->source, {});
    // Both encoder checkouts use one key with different configs. This works because the pool
    // starts empty and the failed checkout leaves no owner behind that could be served to the next
    // one.
    EXPECT_EQ(checkout_exclusive_owner_firered_aed_encoder(encoders, key, *pack, with([](FireRedConfig& c) { c.encoder_n_layers = UINT64_MAX / 100; }), kCpu)
                  .error()
                  .to_string(),
              "firered-aed encoder runtime ownership failed: firered-aed encoder layer-handle quote overflowed");
    // A layer the pack lacks fails the runtime's own build, not its ownership.
    const auto encoder = checkout_exclusive_owner_firered_aed_encoder(encoders, key, *pack, with([](FireRedConfig& c) { ++c.encoder_n_layers; }), kCpu);
    ASSERT_FALSE(encoder);
    EXPECT_TRUE(encoder.error().to_string().starts_with("firered-aed encoder failed: ")) << encoder.error().to_string();
    const auto build = decoder_build(800);
    const auto decoder = checkout_exclusive_owner_firered_aed_decoder(decoders, decoder_key(build), *pack, with([](FireRedConfig& c) { ++c.decoder_n_layers; }), build);
    ASSERT_FALSE(decoder);
    EXPECT_TRUE(decoder.error().to_string().starts_with("firered-aed decoder failed: ")) << decoder.error().to_string();
    auto empty = build;
    // The plan is refused while it is being quoted, so the text speaks of ownership, unlike the
    // missing layer above, which passes the quote and fails in the build.
    empty.plan.cross = Span{0, 800, 800};
    EXPECT_EQ(checkout_exclusive_owner_firered_aed_decoder(decoders, decoder_key(empty), *pack, model, empty).error().to_string(),
              "firered-aed decoder runtime ownership failed: encoder-decoder plan has an empty CrossAttentionKv axis");
}

TEST_F(FireRedAedOwners, ADecoderHoldsItsAdmittedClaimAndARefusedClaimBuildsNothing) {
    testing::BrokerScope scope;
    // Reads the system-memory domain afresh on each call, so the same lambda serves for before,
    // during and after the owner's life.
    const auto held = [&] { return scope.ledger->domain_snapshot(MemoryDomain::system_memory()); };
    const memory_admission::DomainMemorySnapshot before = held();
    const auto build = decoder_build(800);
    // Makes a new quote for each build, because a quote carries its own clone of the pack handle
    // and the fixture must keep the original.
    auto quote = [&] {
        auto host = quote_firered_aed_decoder_handles(pack->source.path_text(), model->config, build.plan, build.options);
        EXPECT_TRUE(host);
        return FireRedAedOwnerQuote{*host, host->retained_bytes, registry::clone_pack_handle(*pack), model};
    };
    {
        auto owner = build_firered_aed_decoder_owner(quote(), build);
        ASSERT_TRUE(owner) << owner.error().to_string();
        EXPECT_TRUE(owner->admission.reservation);
        EXPECT_EQ(owner->retained_host_bytes, owner->admission.admitted_retained);
        EXPECT_GE(held().committed, before.committed + owner->retained_host_bytes);
        // The build's options {0, 1} arrive in the runtime as a kept decode graph and no top-1 on
        // the device.
        EXPECT_TRUE(owner->runtime->reuse_decode_graph);
        EXPECT_FALSE(owner->runtime->device_top1);
    }
    // The owner died with the scope above, and its claim went with it: the whole snapshot must
    // match, not just the committed bytes.
    EXPECT_EQ(held(), before);

    // The gate claims system memory exclusively and stays alive to the end of the test, so the
    // build below meets it at admission. The expected prefix names host_state_admission, which
    // shows that the refusal came from there and not from building the runtime.
    auto gate = scope.ledger->reserve({testing::exclusive_system_memory_gate()}, false, 0, {});
    ASSERT_TRUE(gate);
    testing::FakeClock clock;
    auto refused = build_firered_aed_decoder_owner(quote(), build, clock.clock);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().to_string().starts_with("firered-aed decoder runtime ownership failed: host_state_admission: ")) << refused.error().to_string();
}

// A quote that under-prices the decoder is admitted at what the build measured: its handle tables.
TEST_F(FireRedAedOwners, AnUnderpricedDecoderIsAdmittedAtItsMeasuredHandles) {
    testing::BrokerScope scope;
    const auto build = decoder_build(800);
    auto under = host_memory::new_host_state_quote("firered-aed-decoder-runtime:under", 1, 1);
    ASSERT_TRUE(under);
    // The quote claims a single byte, both peak and retained, while the handle tables take 224
    // bytes per layer. The owner must end up with the measured figure in both its own count and
    // its admission, or the ledger would carry less than is held.
    auto owner = build_firered_aed_decoder_owner({*under, 1, registry::clone_pack_handle(*pack), model}, build);
    ASSERT_TRUE(owner) << owner.error().to_string();
    EXPECT_EQ(owner->retained_host_bytes, model->config.decoder_n_layers * 224);
    EXPECT_EQ(owner->admission.admitted_retained, owner->retained_host_bytes);
}

}  // namespace
}  // namespace vestral::models::firered_aed
