// Owning handles for the OpenSSL objects the modules make: keys, their contexts, digest and
// cipher contexts. For modules that link OpenSSL's libcrypto themselves.
#pragma once

#include <openssl/evp.h>

#include "zopiru/base/c_handle.h"

namespace zopiru::base::openssl {

using Pkey = CHandle<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtx = CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

}  // namespace zopiru::base::openssl
