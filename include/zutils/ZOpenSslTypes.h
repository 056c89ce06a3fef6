#pragma once

// OpenSSL 3's type names, declared exactly as its own headers declare them,
// so that the library's OpenSSL headers work with or without OpenSSL's and
// a program that includes both sees one set of types. Only pointers to these
// types are used; their contents belong to OpenSSL.
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_method_st SSL_METHOD;
typedef struct ssl_session_st SSL_SESSION;
typedef struct ssl_cipher_st SSL_CIPHER;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;
typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct X509_VERIFY_PARAM_st X509_VERIFY_PARAM;
// X509_NAME is a macro of the platform's <wincrypt.h> (OpenSSL's headers
// undefine it), so names go by their structure: struct X509_name_st.
struct X509_name_st;
typedef struct X509_name_entry_st X509_NAME_ENTRY;
typedef struct X509_req_st X509_REQ;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_st EVP_MD;
typedef struct asn1_string_st ASN1_STRING;
typedef struct asn1_string_st ASN1_INTEGER;
typedef struct asn1_string_st ASN1_TIME;
typedef struct asn1_object_st ASN1_OBJECT;
typedef struct PKCS12_st PKCS12;
typedef struct stack_st OPENSSL_STACK;
typedef struct crypto_ex_data_st CRYPTO_EX_DATA;
typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;
typedef struct ossl_provider_st OSSL_PROVIDER;
// STACK_OF(X509), STACK_OF(SSL_CIPHER) and STACK_OF(ASN1_OBJECT).
struct stack_st_X509;
struct stack_st_SSL_CIPHER;
struct stack_st_ASN1_OBJECT;
typedef struct stack_st_ASN1_OBJECT EXTENDED_KEY_USAGE;

typedef int (*SSL_verify_cb)(int preverify_ok, X509_STORE_CTX* x509_ctx);
typedef int pem_password_cb(char* buf, int size, int rwflag, void* userdata);
typedef void CRYPTO_EX_new(void* parent, void* ptr, CRYPTO_EX_DATA* ad, int idx, long argl,
                           void* argp);
typedef void CRYPTO_EX_free(void* parent, void* ptr, CRYPTO_EX_DATA* ad, int idx, long argl,
                            void* argp);
typedef int CRYPTO_EX_dup(CRYPTO_EX_DATA* to, const CRYPTO_EX_DATA* from, void** from_d, int idx,
                          long argl, void* argp);
