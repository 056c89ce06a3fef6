#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tool {

// Objects keep their keys in the order they were written.
using Json = nlohmann::ordered_json;

// Indented JSON with a final line break; text that is not UTF-8 is replaced
// rather than thrown on.
inline std::string JsonText(const Json& value)
{
    return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// {"code": ..., "hex": "0x...", "message": ...} for a failure code.
Json JsonFailure(std::uint32_t code);

}  // namespace tool
