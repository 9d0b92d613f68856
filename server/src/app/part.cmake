# The protocol: routes, the hub and the relay, secrets, two-factor codes and their QR code.
# OpenSSL for scrypt, HMAC, SHA-256 and comparisons; ICU for the normal form of secrets, the
# page's lower case and the French order of contacts; libqrencode for the QR code.
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET GLOBAL libqrencode)
target_include_directories(zopiru_server_app PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zopiru_server_app
  PUBLIC nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE OpenSSL::Crypto ICU::uc ICU::i18n PkgConfig::QRENCODE)
