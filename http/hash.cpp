// This file implements the MD5 and SHA-256 wrappers over OpenSSL EVP.
#include "http/hash.h"

#include <openssl/evp.h>
#include <string.h>

// Leaves *ctx null when allocation or setup fails; the update functions then do nothing and
// digest_final reports zeros.
static void digest_init(EVP_MD_CTX **ctx, const EVP_MD *md)
{
    *ctx = EVP_MD_CTX_new();
    if (*ctx != NULL && EVP_DigestInit_ex(*ctx, md, NULL) != 1) {
        EVP_MD_CTX_free(*ctx);
        *ctx = NULL;
    }
}

static void digest_final(EVP_MD_CTX **ctx, uint8_t *out, unsigned size)
{
    unsigned n = 0;
    // A null context, a failed final step or an unexpected length gives size zero bytes, so out is
    // always filled.
    if (*ctx == NULL || EVP_DigestFinal_ex(*ctx, out, &n) != 1 || n != size) {
        memset(out, 0, size);
    }
    // Freeing null is allowed, so this also serves the failed case. Clearing the pointer makes a
    // second final step yield zeros instead of reusing a freed context.
    EVP_MD_CTX_free(*ctx);
    *ctx = NULL;
}

void md5_init(MD5_CTX_T *c)
{
    digest_init(&c->ctx, EVP_md5());
}

void md5_update(MD5_CTX_T *c, const void *data, size_t len)
{
    if (c->ctx != NULL) {
        EVP_DigestUpdate(c->ctx, data, len);
    }
}

void md5_final(MD5_CTX_T *c, uint8_t digest[16])
{
    digest_final(&c->ctx, digest, 16);
}

void sha256_init(SHA256_CTX_T *c)
{
    digest_init(&c->ctx, EVP_sha256());
}

void sha256_update(SHA256_CTX_T *c, const void *data, size_t len)
{
    if (c->ctx != NULL) {
        EVP_DigestUpdate(c->ctx, data, len);
    }
}

void sha256_final(SHA256_CTX_T *c, uint8_t digest[32])
{
    digest_final(&c->ctx, digest, 32);
}
