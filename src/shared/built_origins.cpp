/*
 * Hands out the two origin strings fixed by build-time macros.
 */
#include "shared/built_origins.hpp"

namespace vexo {

const char* built_api_origin() { return VEXO_BUILT_API_ORIGIN; }
const char* built_site_origin() { return VEXO_BUILT_SITE_ORIGIN; }

}  // namespace vexo
