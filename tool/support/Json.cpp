/*
 * Builds the JSON object for a failure code from its texts.
 */
#include "support/Json.h"

#include "support/Failure.h"

namespace tool {

Json JsonFailure(std::uint32_t code)
{
    return {{"code", code}, {"hex", HexCode(code)}, {"message", MessageText(code)}};
}

}  // namespace tool
