/*
 * Builds the executor registry, runs the offline and streaming wiring checks on it, and writes the
 * resulting route tables as JSON beside the architecture descriptors and the word-anchor map.
 * Small helpers each turn one kind of value into a JSON value, and the descriptor and route-table
 * builders assemble these into objects. Executors appear by their ids and enums mostly by their
 * names, so the text holds no pointers. Any failed step ends the dump with that step's error text,
 * and no partial JSON is returned.
 */
#include "registry/registry_dump.h"

#include "arch/builtin_inventory.h"
#include "json/writer.h"
#include "registry/wiring.h"

namespace vestral::registry {

namespace {

using json::Value;
using Object = Value::Object;
using Array = Value::Array;

// Keeps the order of the list, so reordering an inventory row changes the dump. An empty list
// becomes an empty array and not null.
Value texts(std::span<const std::string_view> list) {
    Array out;
    for (auto text : list) out.emplace_back(text);
    return out;
}

// Each byte becomes a number of its own: the bytes 1, 0, 2 come out as an array of three numbers,
// not as text.
Value bytes(std::span<const uint8_t> list) {
    Array out;
    for (auto b : list) out.emplace_back(b);
    return out;
}

// An unset value becomes null, so its key stays in the object and a reader can tell unset from a
// key that does not apply.
template <class T>
Value optional_value(const std::optional<T>& value) {
    return value ? Value(*value) : Value(nullptr);
}

// Widened to double by hand, which is exact for a float; optional_value would hand the float
// itself to Value.
Value optional_seconds(std::optional<float> seconds) { return seconds ? Value(static_cast<double>(*seconds)) : Value(nullptr); }

// A family without this stack gets null in place of the object, so both stack keys are present for
// every descriptor.
Value stack(const std::optional<arch::BlockStack>& s) {
    if (!s) return nullptr;
    return Object{{"layer_count_hparam", s->layer_count_hparam},
                  {"tensor_scope", s->tensor_scope},
                  {"block_kind", arch::block_kind_name(s->block_kind)}};
}

// The kind is written in every case, while text and languages appear only when they are not empty.
// A missing key here therefore means an empty value, unlike the null used for optional fields.
Value language_policy(const arch::LanguagePolicy& p) {
    Object out{{"kind", arch::language_policy_name(p.kind)}};
    if (!p.text.empty()) out.emplace("text", p.text);
    if (!p.languages.empty()) out.emplace("languages", texts(p.languages));
    return out;
}

// The kind decides which keys follow: a dedicated policy gives its reason, any other names its
// shared driver.
Value decode_policy(const arch::DecodePolicy& p) {
    Object out{{"kind", arch::decode_policy_name(p.kind)}, {"id", p.id}};
    if (p.kind == arch::DecodePolicy::Kind::Dedicated) {
        out.emplace("reason", p.dedicated_reason);
    } else {
        out.emplace("shared_driver_kind", arch::shared_decode_driver_name(p.shared_driver_kind));
        // Only greedy CTC has this key. Null under it means that the policy sets no blank token
        // id.
        if (p.kind == arch::DecodePolicy::Kind::SharedCtcGreedy) out.emplace("ctc_blank_token_id", optional_value(p.ctc_blank_token_id));
    }
    return out;
}

// The object has a single key that tells the two cases apart. A bound of 30 seconds gives
// "bounded" with 30; without a bound, "unbounded" holds 1 for the fixed-window kind and 2 for any
// other.
Value max_safe_chunk(const arch::MaxSafeChunk& c) {
    if (c.kind == arch::MaxSafeChunk::Kind::Bounded) return Object{{"bounded", static_cast<double>(c.seconds)}};
    return Object{{"unbounded", c.kind == arch::MaxSafeChunk::Kind::UnboundedFixedWindow ? 1 : 2}};
}

// Most keys are written for every descriptor; those added after the initializer depend on the row.
// The executor factory is reduced to whether it is set, since a function's address would say
// nothing stable from one build to the next.
Value descriptor(const arch::BuiltinArchitectureDescriptor& d) {
    Object out{
        {"inventory_index", d.inventory_index},
        {"model_architecture", d.model_architecture},
        {"model_family", d.model_family},
        {"adapter_id", d.adapter_id},
        {"catalog_family_id", d.catalog_family_id},
        {"module_slug", d.module_slug},
        {"family_label", d.family_label},
        {"gguf_architecture_names", texts(d.gguf_architecture_names)},
        {"recognized_languages", texts(d.recognized_languages)},
        {"language_policy", language_policy(d.language_policy)},
        {"audio_frontend_id", d.audio_frontend_id},
        {"runtime_tensor_contract_id", d.runtime_tensor_contract_id},
        {"tokenizer_id", d.tokenizer_id},
        {"executor_id", d.executor_id},
        {"family_executor_linked", d.executor_factory != nullptr},
        {"decode_policy", decode_policy(d.decode_policy)},
        {"phrase_bias", d.phrase_bias.kind == arch::PhraseBiasSupport::Kind::ContextModule
                            ? Value(Object{{"ContextModule", d.phrase_bias.required_tensor}})
                            : Value(arch::phrase_bias_name(d.phrase_bias.kind))},
        {"orchestration_shape", arch::orchestration_shape_name(d.orchestration_shape)},
        {"encoder_stack", stack(d.encoder_stack)},
        {"decoder_stack", stack(d.decoder_stack)},
        {"hparam_schema", texts(d.hparam_schema)},
        {"decoder_state_topology", arch::decoder_state_topology_name(d.decoder_state_topology)},
        {"partial_granularity", arch::partial_granularity_name(d.partial_granularity)},
        {"adapter_binding_strategy", arch::adapter_binding_strategy_name(d.adapter_binding_strategy)},
        {"native_graph_lowering", d.native_graph_lowering},
        {"invocation_max_seconds", optional_seconds(d.invocation_max_seconds)},
        {"max_safe_chunk_seconds", max_safe_chunk(d.max_safe_chunk_seconds)},
        {"quantization_floor", Object{{"floor_kind", d.quantization_floor.floor_kind},
                                      {"quantization_architecture", d.quantization_floor.quantization_architecture}}},
        {"reference_dumper_path", optional_value(d.reference_dumper_path)},
        {"fixture_note", optional_value(d.fixture_note)},
        {"shared_prepared_runtime", static_cast<uint8_t>(d.shared_prepared_runtime)},
        {"word_anchor_class", d.word_anchor_class},
        {"route_flags", bytes(d.route_flags)},
        {"capability_bytes", Object{{"b1", d.capability_b1}, {"b2", d.capability_b2}, {"b3", d.capability_b3},
                                    {"b4", d.capability_b4}, {"b8", d.capability_b8}}},
        {"tail_flags", bytes(d.tail_flags)},
    };
    if (d.orchestration_shape == arch::OrchestrationShape::FamilyOwnedGraph) {
        out.emplace("composer_exclusion_reason", d.composer_exclusion_reason);
    }
    // Three outcomes: no key when the kind is None, the array of tags when they are listed, and
    // the text "unlisted" for any remaining kind.
    if (d.dialect_variants.kind != arch::DialectVariants::Kind::None) {
        out.emplace("dialect_variants", d.dialect_variants.kind == arch::DialectVariants::Kind::Listed
                                            ? texts(d.dialect_variants.tags)
                                            : Value("unlisted"));
    }
    // The three lengths are told apart only by their position in the array, so their order must
    // stay first, second, third.
    if (d.scoped_slice) {
        out.emplace("scoped_slice", Array{static_cast<double>(d.scoped_slice->first_seconds),
                                          static_cast<double>(d.scoped_slice->second_seconds),
                                          static_cast<double>(d.scoped_slice->third_seconds)});
    }
    // One key is written in either case: "core" with the symbol, or "external" with the tooling
    // path.
    out.emplace("pack_import", d.pack_import.kind == arch::PackImport::Kind::Core
                                   ? Value(Object{{"core", d.pack_import.symbol}})
                                   : Value(Object{{"external", d.pack_import.tooling_path}}));
    Array footprint;
    for (const auto& item : d.resident_footprint) footprint.emplace_back(Object{{"name", item.name}, {"version", item.version}});
    out.emplace("resident_footprint", std::move(footprint));
    return out;
}

// Serves both the adapter and the capability map. Every route must hold an executor, because its
// id is read through the pointer without a null test.
Value executors(const RouteMap<ExecutorRoute>& map) {
    Object out;
    for (const auto& [key, route] : map) {
        out.emplace(key, Object{{"operation_selector", route.operation_selector}, {"executor_id", route.executor->executor_id()}});
    }
    return out;
}

Value route_table(const RouteTable& table) {
    Object streaming;
    for (const auto& [key, executor] : table.adapter_streaming) streaming.emplace(key, executor->streaming_executor_id());
    Object granularity;
    for (const auto& [key, g] : table.adapter_granularity) granularity.emplace(key, arch::partial_granularity_name(g));
    return Object{{"adapter_executors", executors(table.adapter_executors)},
                  {"capability_executors", executors(table.capability_executors)},
                  {"adapter_streaming", std::move(streaming)},
                  {"capability_streaming", Object{}},
                  {"adapter_granularity", std::move(granularity)},
                  {"capability_granularity", Object{}}};
}

}  // namespace

// The order matters: both checks need the built registry, and each hands back the route table that
// is dumped further down. The offline check comes first, so when both would fail only its error is
// reported.
std::expected<std::string, std::string> registry_dump_text() {
    auto registry = build_builtin_executor_registry();
    if (!registry) return std::unexpected(registry.error().to_string());
    auto offline = check_pack_import_surface(*registry);
    if (!offline) return std::unexpected(offline.error().to_string());
    auto streaming = check_streaming_dispatch_wiring(*registry);
    if (!streaming) return std::unexpected(streaming.error().to_string());

    Array descriptors;
    // Taken straight from the inventory and not from the registry, in inventory order.
    for (const auto& d : arch::builtin_inventory()) descriptors.push_back(descriptor(d));
    Object word_anchors;
    for (const auto& [family, supported] : arch::native_word_anchor_support_by_family()) word_anchors.emplace(family, supported);
    const Value dump = Object{{"descriptors", std::move(descriptors)},
                              {"offline_routes", route_table(*offline)},
                              {"streaming_routes", route_table(*streaming)},
                              {"native_word_anchor_support", std::move(word_anchors)}};
    return json::write(dump, json::Style::Pretty) + "\n";
}

}  // namespace vestral::registry
