/*
 * Supplies the text names of the conference's readiness and phase enums.
 */
#include "features/three_way/application/three_way_conference.h"

#include <array>

#include "quillmarsh/core/enum_names.h"

namespace quillmarsh {

namespace {

constexpr std::array<const char*, 4> kReadiness{"unavailable", "preparing", "ready", "failed"};
// Eight names suffice for sixteen enumerators: the capitalised ones repeat values 0 to 7, so
// Connected shares "connected".
constexpr std::array<const char*, 8> kPhase{"idle",       "preparing", "selecting", "dialing",
                                            "consulting", "merging",   "connected", "ending"};

}  // namespace

QUILLMARSH_ENUM_TEXT(ThreeWayReadiness, kReadiness)
QUILLMARSH_ENUM_TEXT(ThreeWayPhase, kPhase)

}  // namespace quillmarsh
