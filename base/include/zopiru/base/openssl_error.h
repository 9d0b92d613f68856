// OpenSSL's last error, for the details of a failure of a call into OpenSSL.
#pragma once

#include <string>

namespace zopiru::base {

// `what`, then OpenSSL's reason for its oldest queued error in parentheses when it gave one,
// on one line. Empties the thread's error queue, so that the next failure reports its own.
std::string openssl_error(const char* what);

}  // namespace zopiru::base
