// The values the `app` natives take from the page and give back, as plain
// data: the dispatch is written against this and tested without a browser;
// bridge/app_extension_jsc.cpp alone turns them into JavaScriptCore values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace marvix {

struct ScriptValue {
    enum class Kind {
        Undefined,
        Bool,
        Int, // a whole number within the signed 32-bit range
        String,
        Array,
        Object,
        Other, // anything else the page may pass: null, 1.5, functions, ...
    };

    Kind kind = Kind::Undefined;
    bool boolean = false;
    int32_t integer = 0;
    std::u16string text;
    std::vector<ScriptValue> items;                           // Array
    std::vector<std::pair<std::string, ScriptValue>> members; // Object, in order

    static ScriptValue undefined() { return {}; }
    static ScriptValue fromBool(bool value) {
        ScriptValue v;
        v.kind = Kind::Bool;
        v.boolean = value;
        return v;
    }
    static ScriptValue fromInt(int32_t value) {
        ScriptValue v;
        v.kind = Kind::Int;
        v.integer = value;
        return v;
    }
    static ScriptValue fromString(std::u16string value) {
        ScriptValue v;
        v.kind = Kind::String;
        v.text = std::move(value);
        return v;
    }
    static ScriptValue other() {
        ScriptValue v;
        v.kind = Kind::Other;
        return v;
    }

    bool isUndefined() const { return kind == Kind::Undefined; }
    bool isBool() const { return kind == Kind::Bool; }
    bool isInt() const { return kind == Kind::Int; }
    bool isString() const { return kind == Kind::String; }

    // A member of an Object; nullptr when it has none of that name.
    const ScriptValue* member(const std::string& key) const {
        for (const auto& m : members)
            if (m.first == key)
                return &m.second;
        return nullptr;
    }
};

} // namespace marvix
