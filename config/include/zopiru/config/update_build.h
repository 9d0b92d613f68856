// The update settings fixed when the program is built: the manifest's address and the public
// key of the release signing pair (CMake settings ZOPIRU_UPDATE_ENDPOINT and
// ZOPIRU_UPDATE_PUBKEY). They are defined in a library of their own, so that a test program
// can link its own values instead and update itself from a server of the test's.
#pragma once

namespace zopiru::config {

struct UpdateBuild {
  const char* endpoint;
  const char* pubkey;  // base64 of a minisign public-key file
};

UpdateBuild update_build();

}  // namespace zopiru::config
