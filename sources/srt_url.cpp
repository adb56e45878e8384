// This file reads the options of an srt:// URL (stream id, passphrase, key
// length, latency) into the SRT source's record, refusing values SRT
// cannot take.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/log.h"
#include "base/util.h"
#include "sources/srt_client.h"

#define SRT_LATENCY_MAX 60000 // longest receive latency taken, ms

// Decodes one option value into out (size bytes); false when it is longer.
static bool srt_opt_value(const char *v, int vlen, char *out, int size)
{
    if (vlen >= size) {
        return false; // decoding never lengthens a value, but may shorten it
    }
    url_decode(out, v, vlen);
    return true;
}

// A whole decimal number in [lo, hi], else -1.
static int srt_opt_int(const char *v, int vlen, int lo, int hi)
{
    if (vlen < 1 || vlen > 9) {
        return -1;
    }
    int n = 0;
    for (int i = 0; i < vlen; i++) {
        if (v[i] < '0' || v[i] > '9') {
            return -1;
        }
        n = n * 10 + (v[i] - '0');
    }
    return n >= lo && n <= hi ? n : -1;
}

// One option of the query; false when its value cannot be used.
static bool srt_read_option(CSrtClient *c, const char *key, int klen, const char *v, int vlen,
                            char *unknown, int unknown_size, int *unknown_off)
{
    auto is = [&](const char *name) {
        return (int)strlen(name) == klen && strncasecmp(key, name, (size_t)klen) == 0;
    };
    if (is("streamid")) {
        if (!srt_opt_value(v, vlen, c->streamid, sizeof(c->streamid))) {
            LOGF(LOG_ERROR, "streamid longer than %d characters", SRT_STREAMID_MAX);
            return false;
        }
    } else if (is("passphrase")) {
        char tmp[SRT_PASSPHRASE_MAX + 1];
        int n = 0;
        if (srt_opt_value(v, vlen, tmp, sizeof(tmp))) {
            n = (int)strlen(tmp);
        }
        if (n < SRT_PASSPHRASE_MIN || n > SRT_PASSPHRASE_MAX) {
            LOGF(LOG_ERROR, "passphrase must have %d to %d characters", SRT_PASSPHRASE_MIN,
                 SRT_PASSPHRASE_MAX);
            return false;
        }
        memcpy(c->passphrase, tmp, sizeof(tmp));
    } else if (is("pbkeylen")) {
        int n = srt_opt_int(v, vlen, 0, 32);
        if (n != 0 && n != 16 && n != 24 && n != 32) {
            LOGF(LOG_ERROR, "pbkeylen must be 16, 24 or 32, not %.*s", vlen > 16 ? 16 : vlen, v);
            return false;
        }
        c->pbkeylen = n;
    } else if (is("latency")) {
        int n = srt_opt_int(v, vlen, 0, SRT_LATENCY_MAX);
        if (n < 0) {
            LOGF(LOG_ERROR, "latency must be 0 to %d ms, not %.*s", SRT_LATENCY_MAX,
                 vlen > 16 ? 16 : vlen, v);
            return false;
        }
        c->latency = n;
    } else if (!(is("mode") && vlen == 6 && strncasecmp(v, "caller", 6) == 0)) {
        // Only the name is kept for the log: values may be secrets.
        str_appendf(unknown, unknown_size, unknown_off, "%s%.*s", *unknown_off > 0 ? ", " : "",
                    klen > 32 ? 32 : klen, key);
    }
    return true;
}

bool srt_parse_url(CSrtClient *c, const char *url)
{
    char scheme[32], host[100];
    int port = -1;
    bool fit = url_split(url, scheme, sizeof(scheme), NULL, 0, NULL, 0, host, sizeof(host), &port,
                         NULL, 0);
    if (!fit) {
        LOGF(LOG_ERROR, "the URL's host is longer than %d characters, not connected",
             (int)sizeof(host) - 1);
        return false;
    }
    if (strcasecmp(scheme, "srt") != 0 || port <= 0 || port > 65535 || host[0] == '\0') {
        return false;
    }
    str_copy(c->host, sizeof(c->host), host);
    c->port = port;
    c->streamid[0] = '\0';
    c->passphrase[0] = '\0';
    c->pbkeylen = 0;
    c->latency = -1;
    // The options are read as the masking of printed URLs reads them: a
    // passphrase the masking would miss is never taken.
    URL_PARTS u;
    url_parse(url, &u);
    const char *pos = u.query >= 0 ? url + u.query + 1 : url + u.end;
    char unknown[256] = "";
    int unknown_off = 0;
    URL_OPTION opt;
    while (url_query_next(&pos, url + u.end, &opt)) {
        char key[32];
        url_option_key(&opt, key, sizeof(key));
        const char *v = opt.value_len >= 0 ? opt.value : opt.key + opt.key_len;
        if (!srt_read_option(c, key, (int)strlen(key), v, opt.value_len >= 0 ? opt.value_len : 0,
                             unknown, sizeof(unknown), &unknown_off)) {
            return false;
        }
    }
    if (unknown_off > 0 && !c->opts_logged) {
        LOGF(LOG_WARN, "URL options not used by this source, ignored: %s", unknown);
    }
    c->opts_logged = 1;
    return true;
}
