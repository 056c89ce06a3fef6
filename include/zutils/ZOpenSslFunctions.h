#pragma once

#include <cstddef>
#include <cstdint>

#include "zutils/ZExport.h"
#include "zutils/ZOpenSslTypes.h"

struct tm;

// Every OpenSSL 3 function the library calls, as
//   X(library, result type, name, parameter list)
// where library is Ssl (libssl) or Crypto (libcrypto). The library never
// links or loads OpenSSL itself: a program fills a ZOpenSslFunctions with
// these entry points and hands it over with ZSetOpenSslFunctions.
#define ZUTILS_OPENSSL_FUNCTIONS(X)                                                                \
    X(Ssl, const SSL_METHOD*, TLS_server_method, (void))                                           \
    X(Ssl, const SSL_METHOD*, TLS_client_method, (void))                                           \
    X(Ssl, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD*))                                             \
    X(Ssl, void, SSL_CTX_free, (SSL_CTX*))                                                         \
    X(Ssl, int, SSL_CTX_up_ref, (SSL_CTX*))                                                        \
    X(Ssl, int, SSL_CTX_set_default_verify_paths, (SSL_CTX*))                                      \
    X(Ssl, void, SSL_CTX_set_cert_verify_callback,                                                 \
      (SSL_CTX*, int (*)(X509_STORE_CTX*, void*), void*))                                          \
    X(Ssl, SSL*, SSL_new, (SSL_CTX*))                                                              \
    X(Ssl, void, SSL_free, (SSL*))                                                                 \
    X(Ssl, void, SSL_set_bio, (SSL*, BIO*, BIO*))                                                  \
    X(Ssl, std::uint64_t, SSL_set_options, (SSL*, std::uint64_t))                                  \
    X(Ssl, int, SSL_set_cipher_list, (SSL*, const char*))                                          \
    X(Ssl, const char*, SSL_get_cipher_list, (const SSL*, int))                                    \
    X(Ssl, int, SSL_use_certificate, (SSL*, X509*))                                                \
    X(Ssl, int, SSL_use_PrivateKey, (SSL*, EVP_PKEY*))                                             \
    X(Ssl, void, SSL_set_verify, (SSL*, int, SSL_verify_cb))                                       \
    X(Ssl, X509_VERIFY_PARAM*, SSL_get0_param, (SSL*))                                             \
    X(Ssl, void, SSL_set_security_level, (SSL*, int))                                              \
    X(Ssl, long, SSL_ctrl, (SSL*, int, long, void*))                                               \
    X(Ssl, int, SSL_set_session_id_context, (SSL*, const unsigned char*, unsigned int))                \
    X(Ssl, int, SSL_set_ex_data, (SSL*, int, void*))                                               \
    X(Ssl, void*, SSL_get_ex_data, (const SSL*, int))                                              \
    X(Ssl, int, SSL_get_ex_data_X509_STORE_CTX_idx, (void))                                        \
    X(Ssl, int, SSL_set_session, (SSL*, SSL_SESSION*))                                             \
    X(Ssl, SSL_SESSION*, SSL_get1_session, (SSL*))                                                 \
    X(Ssl, SSL_SESSION*, SSL_get_session, (const SSL*))                                            \
    X(Ssl, const unsigned char*, SSL_SESSION_get_id, (const SSL_SESSION*, unsigned int*))          \
    X(Ssl, void, SSL_SESSION_free, (SSL_SESSION*))                                                 \
    X(Ssl, int, SSL_SESSION_up_ref, (SSL_SESSION*))                                                \
    X(Ssl, int, SSL_session_reused, (const SSL*))                                                  \
    X(Ssl, int, SSL_connect, (SSL*))                                                               \
    X(Ssl, int, SSL_accept, (SSL*))                                                                \
    X(Ssl, int, SSL_do_handshake, (SSL*))                                                          \
    X(Ssl, int, SSL_renegotiate, (SSL*))                                                           \
    X(Ssl, int, SSL_in_init, (const SSL*))                                                         \
    X(Ssl, int, SSL_read, (SSL*, void*, int))                                                      \
    X(Ssl, int, SSL_write, (SSL*, const void*, int))                                               \
    X(Ssl, int, SSL_pending, (const SSL*))                                                         \
    X(Ssl, int, SSL_has_pending, (const SSL*))                                                     \
    X(Ssl, int, SSL_shutdown, (SSL*))                                                              \
    X(Ssl, int, SSL_get_error, (const SSL*, int))                                                  \
    X(Ssl, long, SSL_get_verify_result, (const SSL*))                                              \
    X(Ssl, int, SSL_version, (const SSL*))                                                         \
    X(Ssl, const SSL_CIPHER*, SSL_get_current_cipher, (const SSL*))                                \
    X(Ssl, const char*, SSL_CIPHER_get_name, (const SSL_CIPHER*))                                  \
    X(Ssl, int, SSL_CIPHER_get_bits, (const SSL_CIPHER*, int*))                                    \
    X(Ssl, const char*, SSL_CIPHER_get_version, (const SSL_CIPHER*))                               \
    X(Ssl, char*, SSL_CIPHER_description, (const SSL_CIPHER*, char*, int))                         \
    X(Ssl, stack_st_SSL_CIPHER*, SSL_get_ciphers, (const SSL*))                                    \
    X(Ssl, X509*, SSL_get_certificate, (const SSL*))                                               \
    X(Ssl, X509*, SSL_get1_peer_certificate, (const SSL*))                                         \
    X(Crypto, void, X509_VERIFY_PARAM_set_hostflags, (X509_VERIFY_PARAM*, unsigned int))           \
    X(Crypto, int, X509_VERIFY_PARAM_set1_host, (X509_VERIFY_PARAM*, const char*, std::size_t))    \
    X(Crypto, int, OPENSSL_sk_num, (const OPENSSL_STACK*))                                         \
    X(Crypto, void*, OPENSSL_sk_value, (const OPENSSL_STACK*, int))                                \
    X(Crypto, void, OPENSSL_sk_pop_free, (OPENSSL_STACK*, void (*)(void*)))                        \
    X(Crypto, int, CRYPTO_get_ex_new_index,                                                        \
      (int, long, void*, CRYPTO_EX_new*, CRYPTO_EX_dup*, CRYPTO_EX_free*))                         \
    X(Crypto, void, CRYPTO_free, (void*, const char*, int))                                        \
    X(Crypto, const char*, OpenSSL_version, (int))                                                 \
    X(Crypto, unsigned long, ERR_get_error, (void))                                                \
    X(Crypto, unsigned long, ERR_peek_error, (void))                                               \
    X(Crypto, void, ERR_clear_error, (void))                                                       \
    X(Crypto, void, ERR_error_string_n, (unsigned long, char*, std::size_t))                       \
    X(Crypto, const BIO_METHOD*, BIO_s_mem, (void))                                                \
    X(Crypto, BIO*, BIO_new, (const BIO_METHOD*))                                                  \
    X(Crypto, BIO*, BIO_new_mem_buf, (const void*, int))                                           \
    X(Crypto, int, BIO_free, (BIO*))                                                               \
    X(Crypto, int, BIO_read, (BIO*, void*, int))                                                   \
    X(Crypto, int, BIO_write, (BIO*, const void*, int))                                            \
    X(Crypto, long, BIO_ctrl, (BIO*, int, long, void*))                                            \
    X(Crypto, std::uint64_t, BIO_number_read, (BIO*))                                              \
    X(Crypto, void, X509_free, (X509*))                                                            \
    X(Crypto, int, X509_up_ref, (X509*))                                                           \
    X(Crypto, EVP_PKEY*, X509_get_pubkey, (X509*))                                                 \
    X(Crypto, int, X509_check_private_key, (const X509*, const EVP_PKEY*))                         \
    X(Crypto, int, EVP_PKEY_get_bits, (const EVP_PKEY*))                                           \
    X(Crypto, void, EVP_PKEY_free, (EVP_PKEY*))                                                    \
    X(Crypto, int, EVP_PKEY_up_ref, (EVP_PKEY*))                                                   \
    X(Crypto, int, X509_verify_cert, (X509_STORE_CTX*))                                            \
    X(Crypto, X509*, X509_STORE_CTX_get0_cert, (const X509_STORE_CTX*))                            \
    X(Crypto, stack_st_X509*, X509_STORE_CTX_get0_untrusted, (const X509_STORE_CTX*))              \
    X(Crypto, int, X509_STORE_CTX_get_error, (const X509_STORE_CTX*))                              \
    X(Crypto, void, X509_STORE_CTX_set_error, (X509_STORE_CTX*, int))                              \
    X(Crypto, void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX*, int))                     \
    X(Crypto, const char*, X509_verify_cert_error_string, (long))                                  \
    X(Crypto, int, i2d_X509, (const X509*, unsigned char**))                                       \
    X(Crypto, X509*, d2i_X509, (X509**, const unsigned char**, long))                              \
    X(Crypto, int, X509_digest, (const X509*, const EVP_MD*, unsigned char*, unsigned int*))       \
    X(Crypto, const EVP_MD*, EVP_sha1, (void))                                                     \
    X(Crypto, X509_name_st*, X509_get_subject_name, (const X509*))                                 \
    X(Crypto, X509_name_st*, X509_get_issuer_name, (const X509*))                                  \
    X(Crypto, int, X509_NAME_get_index_by_NID, (const X509_name_st*, int, int))                    \
    X(Crypto, X509_NAME_ENTRY*, X509_NAME_get_entry, (const X509_name_st*, int))                   \
    X(Crypto, ASN1_STRING*, X509_NAME_ENTRY_get_data, (const X509_NAME_ENTRY*))                    \
    X(Crypto, char*, X509_NAME_oneline, (const X509_name_st*, char*, int))                         \
    X(Crypto, int, ASN1_STRING_to_UTF8, (unsigned char**, const ASN1_STRING*))                     \
    X(Crypto, const unsigned char*, ASN1_STRING_get0_data, (const ASN1_STRING*))                   \
    X(Crypto, int, ASN1_STRING_length, (const ASN1_STRING*))                                       \
    X(Crypto, int, ASN1_STRING_type, (const ASN1_STRING*))                                         \
    X(Crypto, int, ASN1_TIME_to_tm, (const ASN1_TIME*, struct tm*))                                \
    X(Crypto, unsigned char*, X509_alias_get0, (X509*, int*))                                      \
    X(Crypto, const ASN1_INTEGER*, X509_get0_serialNumber, (const X509*))                          \
    X(Crypto, const ASN1_TIME*, X509_get0_notBefore, (const X509*))                                \
    X(Crypto, const ASN1_TIME*, X509_get0_notAfter, (const X509*))                                 \
    X(Crypto, void*, X509_get_ext_d2i, (const X509*, int, int*, int*))                             \
    X(Crypto, int, OBJ_obj2nid, (const ASN1_OBJECT*))                                              \
    X(Crypto, void, EXTENDED_KEY_USAGE_free, (EXTENDED_KEY_USAGE*))                                \
    X(Crypto, PKCS12*, d2i_PKCS12_bio, (BIO*, PKCS12**))                                           \
    X(Crypto, int, PKCS12_parse, (PKCS12*, const char*, EVP_PKEY**, X509**, stack_st_X509**))      \
    X(Crypto, PKCS12*, PKCS12_create,                                                              \
      (const char*, const char*, EVP_PKEY*, X509*, stack_st_X509*, int, int, int, int, int))       \
    X(Crypto, int, i2d_PKCS12, (const PKCS12*, unsigned char**))                                   \
    X(Crypto, void, PKCS12_free, (PKCS12*))                                                        \
    X(Crypto, X509*, PEM_read_bio_X509, (BIO*, X509**, pem_password_cb*, void*))                   \
    X(Crypto, X509*, d2i_X509_bio, (BIO*, X509**))                                                 \
    X(Crypto, int, PEM_write_bio_X509_REQ, (BIO*, const X509_REQ*))                                \
    X(Crypto, void, X509_REQ_free, (X509_REQ*))

// The entry-point table. A program (the host library's ZLoadOpenSsl, or its
// own loader) fills every member with the function of the same name.
struct ZOpenSslFunctions {
#define ZUTILS_OPENSSL_MEMBER(library, result, name, parameters) result(*name) parameters = nullptr;
    ZUTILS_OPENSSL_FUNCTIONS(ZUTILS_OPENSSL_MEMBER)
#undef ZUTILS_OPENSSL_MEMBER
};

// The two process-wide flags that say OpenSSL may be used. The library uses
// OpenSSL only while both are set.
namespace ZOpenSslFlags {
// Every libcrypto entry point is in the table and the program has prepared
// libcrypto (its providers are loaded).
inline constexpr std::uint32_t Crypto = 0x1;
// Every libssl entry point is in the table.
inline constexpr std::uint32_t Ssl = 0x2;
inline constexpr std::uint32_t Both = Crypto | Ssl;
}

// Copies table as the library's entry points and sets the flags to flags.
// A flag whose library has a missing entry in table is refused: then
// nothing changes and the result is false. A null table clears the table
// and both flags. Meant to be called before any OpenSSL object of the
// library exists; a table that forwards to the same OpenSSL (a test that
// injects failures, say) may replace it while no call is running.
ZUTILS_API bool ZSetOpenSslFunctions(const ZOpenSslFunctions* table, std::uint32_t flags);

// A copy of the table in use (all null before the first setting) and the
// flags.
ZUTILS_API std::uint32_t ZGetOpenSslFunctions(ZOpenSslFunctions* table);

// Both flags are set.
ZUTILS_API bool ZIsOpenSslAvailable();
