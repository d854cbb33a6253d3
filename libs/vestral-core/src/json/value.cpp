/*
 * Member lookup and error wording for values, both built on accessors that give null when the kind
 * differs.
 */
#include "json/value.h"

#include "json/error.h"

namespace vestral::json {

const Value* Value::find(std::string_view key) const {
    const Object* o = as_object();
    if (o == nullptr) return nullptr;
    auto it = o->find(key);
    // Points into the map, so it dangles once that member is erased.
    return it == o->end() ? nullptr : &it->second;
}

std::string describe(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return *v.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Kind::Number: {
            const Number& n = *v.as_number();
            switch (n.kind()) {
                // Only the union member matching the kind may be read.
                case Number::Kind::U64: return describe_u64(n.u64());
                case Number::Kind::I64: return describe_i64(n.i64());
                case Number::Kind::F64: return describe_f64(n.f64());
            }
            break;
        }
        case Value::Kind::String: return describe_string(*v.as_string());
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    // A valueless variant's index narrows to 255, matches no case and ends here.
    return "null";
}

}  // namespace vestral::json
