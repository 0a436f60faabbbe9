#pragma once
// Reading a JSON text of which only some members are wanted, at a cost
// bounded by what is kept rather than by what the text holds.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace corvane {

// Whether a value is built: called with the keys of the enclosing objects
// from the top (array levels leave no trace) and the member's key, or a null
// key for an element of an array. A value refused is still read and checked
// (syntax, UTF-8, depth), then dropped with all it holds: it takes no memory,
// counts toward no limit but the depth, and its repeated keys go unreported.
using JsonKeep = std::function<bool(std::span<const std::string> path, const std::string* key)>;

// A key met twice in one kept object, with the keys of the enclosing objects
// as for JsonKeep; the later value replaces the earlier one.
using JsonRepeat = std::function<void(std::span<const std::string> path, const std::string& key)>;

// As json_parse_strict, except that a repeated key is reported through
// `repeats` instead of refusing the text, only what `keep` accepts is built,
// and the text is refused once the built document would hold more than
// `max_elements` values (containers and scalars alike; 0: no limit).
Result<Json> json_parse_kept(std::string_view text, const JsonKeep& keep, std::size_t max_elements,
                             const JsonRepeat& repeats, JsonLimits limits = {});

}  // namespace corvane
