/*
 * Returns the update endpoint and public key compiled in from build definitions. The build stops
 * when either is undefined.
 */
#include "zopiru/config/update_build.h"

#ifndef ZOPIRU_UPDATE_ENDPOINT
#error "ZOPIRU_UPDATE_ENDPOINT must be defined by the build"
#endif
#ifndef ZOPIRU_UPDATE_PUBKEY
#error "ZOPIRU_UPDATE_PUBKEY must be defined by the build"
#endif

namespace zopiru::config {

UpdateBuild update_build() { return {ZOPIRU_UPDATE_ENDPOINT, ZOPIRU_UPDATE_PUBKEY}; }

}  // namespace zopiru::config
