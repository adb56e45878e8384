// MD5 and SHA-256 for Digest authentication, over OpenSSL's EVP digests.
#ifndef CASTKEEP_HTTP_HASH_H
#define CASTKEEP_HTTP_HASH_H

#include <stddef.h>
#include <stdint.h>

typedef struct evp_md_ctx_st EVP_MD_CTX;

typedef struct {
    EVP_MD_CTX *ctx; // owned; released by the final step
} MD5_CTX_T;

typedef struct {
    EVP_MD_CTX *ctx; // owned; released by the final step
} SHA256_CTX_T;

void md5_init(MD5_CTX_T *c);
void md5_update(MD5_CTX_T *c, const void *data, size_t len);
void md5_final(MD5_CTX_T *c, uint8_t digest[16]);
void sha256_init(SHA256_CTX_T *c);
void sha256_update(SHA256_CTX_T *c, const void *data, size_t len);
void sha256_final(SHA256_CTX_T *c, uint8_t digest[32]);

#endif
