/*
 * Builds a one-line error message from OpenSSL's oldest queued error and then empties the thread's
 * error queue.
 */
#include "zopiru/base/openssl_error.h"

#include <openssl/err.h>

namespace zopiru::base {

std::string openssl_error(const char* what) {
  std::string out(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    // ERR_error_string_n truncates to the buffer and always terminates it.
    ERR_error_string_n(code, buf, sizeof buf);
    out += " (";
    out += buf;
    out += ")";
  }
  // Later errors queued by the same failure are dropped along with the first.
  ERR_clear_error();
  return out;
}

}  // namespace zopiru::base
