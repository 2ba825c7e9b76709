// OpenSSL's functions, as the TLS layer calls them, through pointers found
// in libssl when the first gophers:// fetch needs them: a plain fetch never
// loads libssl and libcrypto, whose thousands of symbols the dynamic loader
// would otherwise bind at every start of every program (96% of a small
// fetch's instructions). Each pointer bears its function's name: in
// gopher::detail, a call written as OpenSSL's, those in its macros
// included, goes through the pointer, since a variable found by name stops
// argument-dependent lookup of the function itself.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#define GOPHER_OPENSSL_FUNCTIONS(X)   \
  X(BIO_clear_flags)                  \
  X(BIO_ctrl)                         \
  X(BIO_int_ctrl)                     \
  X(BIO_meth_free)                    \
  X(BIO_meth_get_create)              \
  X(BIO_meth_get_ctrl)                \
  X(BIO_meth_get_destroy)             \
  X(BIO_meth_get_puts)                \
  X(BIO_meth_get_read)                \
  X(BIO_meth_new)                     \
  X(BIO_meth_set_create)              \
  X(BIO_meth_set_ctrl)                \
  X(BIO_meth_set_destroy)             \
  X(BIO_meth_set_puts)                \
  X(BIO_meth_set_read)                \
  X(BIO_meth_set_write)               \
  X(BIO_new)                          \
  X(BIO_s_socket)                     \
  X(BIO_set_flags)                    \
  X(ERR_clear_error)                  \
  X(ERR_get_error)                    \
  X(ERR_new)                          \
  X(ERR_peek_last_error)              \
  X(ERR_reason_error_string)          \
  X(ERR_set_debug)                    \
  X(ERR_set_error)                    \
  X(OPENSSL_init_ssl)                 \
  X(OPENSSL_sk_num)                   \
  X(SSL_CTX_ctrl)                     \
  X(SSL_CTX_free)                     \
  X(SSL_CTX_get_ciphers)              \
  X(SSL_CTX_new)                      \
  X(SSL_CTX_sess_set_new_cb)          \
  X(SSL_CTX_set_default_verify_paths) \
  X(SSL_CTX_set_options)              \
  X(SSL_CTX_set_verify)               \
  X(SSL_SESSION_free)                 \
  X(SSL_SESSION_get_protocol_version) \
  X(SSL_SESSION_is_resumable)         \
  X(SSL_SESSION_up_ref)               \
  X(SSL_connect)                      \
  X(SSL_ctrl)                         \
  X(SSL_free)                         \
  X(SSL_get0_param)                   \
  X(SSL_get_error)                    \
  X(SSL_get_ex_data)                  \
  X(SSL_get_verify_result)            \
  X(SSL_new)                          \
  X(SSL_pending)                      \
  X(SSL_read)                         \
  X(SSL_set1_host)                    \
  X(SSL_set_bio)                      \
  X(SSL_set_ex_data)                  \
  X(SSL_set_session)                  \
  X(SSL_shutdown)                     \
  X(SSL_write)                        \
  X(TLS_client_method)                \
  X(X509_VERIFY_PARAM_set1_ip_asc)    \
  X(X509_get_default_cert_dir)        \
  X(X509_get_default_cert_dir_env)    \
  X(X509_get_default_cert_file)       \
  X(X509_get_default_cert_file_env)   \
  X(X509_verify_cert_error_string)

namespace gopher::detail {

#define GOPHER_OPENSSL_POINTER(name) extern decltype(&::name) name;
GOPHER_OPENSSL_FUNCTIONS(GOPHER_OPENSSL_POINTER)
#undef GOPHER_OPENSSL_POINTER

// Loads libssl (and libcrypto under it) and finds every function above,
// once for the process. Gives nullptr, or why they are not to be had (the
// dynamic loader's words, valid until its next failure on this thread);
// a failure is tried again at the next call.
const char* loadOpenSSL() noexcept;

}  // namespace gopher::detail
