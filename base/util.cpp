// This file implements the network and text helpers.
#include "base/util.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sys_os.h"

// Copies [begin, end) into out; false when it was cut to fit.
static bool copy_span(char *out, int out_size, const char *begin, const char *end)
{
    if (out != NULL && out_size > 0) {
        str_ncopy(out, (size_t)out_size, begin, (size_t)(end - begin));
        return end - begin < out_size;
    }
    return true;
}

// Copies [begin, end) percent-decoded into out; false when it was cut.
static bool copy_decoded(char *out, int out_size, const char *begin, const char *end)
{
    if (out == NULL || out_size <= 0) {
        return true;
    }
    char tmp[1024];
    int len = (int)(end - begin);
    if (len > (int)sizeof(tmp) - 1) {
        out[0] = '\0';
        return false;
    }
    url_decode(tmp, begin, len);
    str_copy(out, (size_t)out_size, tmp);
    return strlen(tmp) < (size_t)out_size;
}

// True when [p, end) is a host a URL can name: a bracketed IPv6 literal or
// a name of letters, digits, '.', '-' and '_', with an optional ":port".
static bool url_is_host(const char *p, const char *end)
{
    if (p < end && *p == '[') {
        // Only the closing bracket is looked for; the text between the brackets is not checked as
        // an address.
        const char *rb = (const char *)memchr(p, ']', (size_t)(end - p));
        if (rb == NULL) {
            return false;
        }
        p = rb + 1;
    } else {
        const char *h = p;
        while (p < end && (isalnum((unsigned char)*p) || *p == '.' || *p == '-' || *p == '_')) {
            p++;
        }
        // An empty name is no host, so ":80" fails here.
        if (p == h) {
            return false;
        }
    }
    if (p < end && *p == ':') {
        const char *d = ++p;
        while (p < end && isdigit((unsigned char)*p)) {
            p++;
        }
        // A colon needs one to five digits after it. The value is not compared with 65535, so
        // "h:99999" still counts as a host.
        if (p == d || p - d > 5) {
            return false;
        }
    }
    // Anything left over disqualifies the text: "h:80x" stops at the 'x' and gives false.
    return p == end;
}

// Finds the last c in [p, end), or null.
static const char *last_of(const char *p, const char *end, char c)
{
    for (const char *q = end; q > p; q--) {
        if (q[-1] == c) {
            return q - 1;
        }
    }
    return NULL;
}

// End of a host (or of a user info read as a host): the first '/', '?' or
// '#' of [p, end), else end.
static const char *host_end_of(const char *p, const char *end)
{
    while (p < end && *p != '/' && *p != '?' && *p != '#') {
        p++;
    }
    return p;
}

static bool is_rtmp_scheme(const char *url, size_t scheme_len)
{
    return scheme_len >= 4 && strncasecmp(url, "rtmp", 4) == 0;
}

bool url_parse(const char *url, URL_PARTS *u)
{
    memset(u, 0xff, sizeof(*u)); // every part absent (-1)
    u->ambiguous = 0;
    const char *colon = url != NULL ? strchr(url, ':') : NULL;
    if (colon == NULL) {
        u->path = 0; // the whole text is a path
        u->end = url != NULL ? (int)strlen(url) : 0;
        const char *q = url != NULL ? strchr(url, '?') : NULL;
        u->query = q != NULL ? (int)(q - url) : -1;
        return true;
    }
    const char *p = colon + 1;
    for (int i = 0; i < 2 && *p == '/'; i++) {
        p++;
    }
    u->auth = (int)(p - url);
    // librtmp's options follow the URL after a blank.
    const char *end = p + (is_rtmp_scheme(url, (size_t)(colon - url)) ? strcspn(p, " ") : strlen(p));
    u->end = (int)(end - url);
    // Read plainly, the authority ends at the first '/', '?' or '#', and its
    // last '@' ends the user info.
    const char *plain_end = host_end_of(p, end);
    const char *plain_at = last_of(p, plain_end, '@');
    // The rule: the user info runs to the last '@' that a host follows,
    // when it holds a password (a ':').
    const char *at = NULL;
    for (const char *q = last_of(p, end, '@'); q != NULL; q = last_of(p, q, '@')) {
        if (url_is_host(q + 1, host_end_of(q + 1, end)) && memchr(p, ':', (size_t)(q - p))) {
            at = q;
            break;
        }
    }
    if (at != NULL && at > plain_end) {
        // The user info holds a '/', '?' or '#'. Unless the plain reading
        // fails (no host there), the URL is just as well a host, with or
        // without credentials of its own, and an '@' in its path: which one
        // is meant cannot be told, and either could send the password to a
        // host not meant (the host after an '@' in a query, say).
        const char *plain_host = plain_at != NULL ? plain_at + 1 : p;
        u->ambiguous = url_is_host(plain_host, plain_end);
        u->plain_end = (int)(plain_end - url);
    } else if (at == NULL) {
        at = plain_at;
    }
    if (at != NULL) {
        u->at = (int)(at - url);
        const char *c = (const char *)memchr(p, ':', (size_t)(at - p));
        if (c != NULL) {
            u->pass = (int)(c + 1 - url);
        }
        p = at + 1;
    }
    const char *hend = host_end_of(p, end);
    if (*hend != '\0') {
        u->path = (int)(hend - url);
        const char *q = (const char *)memchr(hend, '?', (size_t)(end - hend));
        if (q != NULL) {
            u->query = (int)(q - url);
        }
    }
    const char *rb = *p == '[' ? (const char *)memchr(p, ']', (size_t)(hend - p)) : NULL;
    const char *after;
    if (rb != NULL) {
        u->host = (int)(p + 1 - url);
        u->host_len = (int)(rb - p - 1);
        after = rb + 1;
    } else {
        const char *c = (const char *)memchr(p, ':', (size_t)(hend - p));
        after = c != NULL ? c : hend;
        u->host = (int)(p - url);
        u->host_len = (int)(after - p);
    }
    if (after < hend && *after == ':') {
        int v = 0;
        for (const char *d = after + 1; d < hend && isdigit((unsigned char)*d); d++) {
            v = v * 10 + (*d - '0');
            if (v > 65535) {
                v = 65535 + 1;
                break;
            }
        }
        u->port = v;
    }
    return !u->ambiguous;
}

bool url_split(const char *url, char *scheme, int scheme_size, char *user, int user_size,
               char *pass, int pass_size, char *host, int host_size, int *port, char *path,
               int path_size)
{
    bool fit = true;
    if (scheme && scheme_size > 0)
        scheme[0] = '\0';
    if (user && user_size > 0)
        user[0] = '\0';
    if (pass && pass_size > 0)
        pass[0] = '\0';
    if (host && host_size > 0)
        host[0] = '\0';
    if (path && path_size > 0)
        path[0] = '\0';
    if (port)
        *port = -1;
    if (url == NULL) {
        return true;
    }
    URL_PARTS u;
    url_parse(url, &u);
    if (u.path >= 0 && path && path_size > 0) {
        fit = copy_span(path, path_size, url + u.path, url + strlen(url));
    }
    if (u.auth < 0) {
        return fit;
    }
    fit = copy_span(scheme, scheme_size, url, strchr(url, ':')) && fit;
    if (u.ambiguous) {
        return fit; // no host, no credentials: nothing connects to either reading
    }
    if (u.pass >= 0) {
        fit = copy_decoded(user, user_size, url + u.auth, url + u.pass - 1) && fit;
        fit = copy_decoded(pass, pass_size, url + u.pass, url + u.at) && fit;
    }
    fit = copy_span(host, host_size, url + u.host, url + u.host + u.host_len) && fit;
    if (port) {
        *port = u.port;
    }
    return fit;
}

bool url_query_next(const char **pos, const char *end, URL_OPTION *opt)
{
    const char *p = *pos;
    for (;;) {
        while (p < end && *p == '&') {
            if (*p == '&' && end - p >= 5 && memcmp(p, "&amp;", 5) == 0) {
                p += 5;
            } else {
                p++;
            }
        }
        if (p >= end) {
            *pos = end;
            return false;
        }
        const char *e = p;
        while (e < end && *e != '&') {
            e++;
        }
        const char *eq = (const char *)memchr(p, '=', (size_t)(e - p));
        opt->key = p;
        opt->key_len = (int)((eq != NULL ? eq : e) - p);
        opt->value = eq != NULL ? eq + 1 : e;
        opt->value_len = eq != NULL ? (int)(e - eq - 1) : -1;
        p = e;
        if (opt->key_len > 0) {
            *pos = p;
            return true;
        }
    }
}

char *url_option_key(const URL_OPTION *opt, char *out, int size)
{
    if (size <= 0) {
        return out;
    }
    int n = opt->key_len < size - 1 ? opt->key_len : size - 1;
    url_decode(out, opt->key, n);
    for (char *c = out; *c != '\0'; c++) {
        if ((unsigned char)*c < 0x20) {
            *c = '?'; // a key may be logged: no line breaks from %0A
        }
    }
    return out;
}

// librtmp's space-separated options that carry secrets.
static const char *g_secret_opts[] = {"conn=",     "pageUrl=",  "token=",     "jtv=",
                                      "pubUser=", "pubPasswd=", "usherToken="};

// Replaces the values of secret options in out (in place, never longer).
static void url_mask_options(char *out)
{
    // An option is recognised only straight after a space, so one at the very start of the text is
    // not matched.
    for (char *p = strchr(out, ' '); p != NULL; p = strchr(p + 1, ' ')) {
        for (const char *opt : g_secret_opts) {
            size_t n = strlen(opt);
            if (strncasecmp(p + 1, opt, n) != 0) {
                continue;
            }
            char *v = p + 1 + n;
            size_t vl = strcspn(v, " ");
            if (vl >= 3) {
                memcpy(v, "***", 3);
                // The tail moves up behind the mask, and the + 1 takes the terminator along. For
                // "token=abcdef x" the value is 6 long, so " x" moves 3 places left.
                memmove(v + 3, v + vl, strlen(v + vl) + 1);
            } else {
                // A value of one or two characters gets as many stars as it had characters, since
                // three would make the text longer.
                memset(v, '*', vl);
            }
            break;
        }
    }
}

// A query option whose (decoded) name says it holds a secret: SRT's
// passphrase, and the passwords and tokens cameras and servers take in
// their queries. More is hidden rather than less.
static bool url_secret_option(const URL_OPTION *opt)
{
    static const char *const words[] = {"pass", "pwd", "psw", "secret", "token", "key",
                                        "auth", "sig", "cred"};
    char key[64];
    url_option_key(opt, key, sizeof(key));
    if (strcasecmp(key, "pbkeylen") == 0) {
        return false; // SRT's key length
    }
    for (const char *w : words) {
        if (strcasestr(key, w) != NULL) {
            return true;
        }
    }
    return false;
}

// A masked copy being made: what does not fit is left out, and a secret is
// never copied.
typedef struct {
    char *out;
    int size;
    int off;
} MASK_OUT;

static void mask_append(MASK_OUT *m, const char *text, int n)
{
    int room = m->size - 1 - m->off;
    n = n < room ? n : (room > 0 ? room : 0);
    memcpy(m->out + m->off, text, (size_t)n);
    m->off += n;
    m->out[m->off] = '\0';
}

// Appends [*from, secret), then "***" for [secret, secret_end).
static void mask_secret(MASK_OUT *m, const char **from, const char *secret, const char *secret_end)
{
    mask_append(m, *from, (int)(secret - *from));
    if (m->size - 1 - m->off < 3) {
        m->off = m->size - 1; // no room for the mask: nothing more is copied
    }
    mask_append(m, "***", 3);
    *from = secret_end;
}

// The length of the separator sep at p (before end), written as itself
// or %-encoded; 0 when there is none.
static int streamid_sep(const char *p, const char *end, char sep)
{
    if (p < end && *p == sep) {
        return 1;
    }
    char hex[3];
    snprintf(hex, sizeof(hex), "%02X", (unsigned char)sep);
    if (end - p >= 3 && p[0] == '%' && toupper((unsigned char)p[1]) == hex[0] &&
        toupper((unsigned char)p[2]) == hex[1]) {
        return 3;
    }
    return 0;
}

// Where an SRT stream id [v, end) carries a password, as media servers
// take one: the fourth field of "read:path:user:pass" and
// "publish:path:user:pass", and the s= value of the access-control form
// "#!::u=user,s=pass,..." (separators as written or %-encoded). False
// when it carries none.
static bool streamid_secret(const char *v, const char *end, const char **s, const char **s_end)
{
    int n;
    if ((n = streamid_sep(v, end, '#')) > 0 && v + n < end && v[n] == '!') {
        const char *p = v + n + 1;
        for (int i = 0; i < 2; i++) {
            int k = streamid_sep(p, end, ':');
            if (k == 0) {
                return false;
            }
            p += k;
        }
        while (p < end) { // key=value pairs, separated by ','
            const char *key = p;
            while (p < end && streamid_sep(p, end, '=') == 0 && streamid_sep(p, end, ',') == 0) {
                p++;
            }
            bool is_s = p - key == 1 && (*key == 's' || *key == 'S');
            int eq = streamid_sep(p, end, '=');
            p += eq;
            const char *val = p;
            while (p < end && streamid_sep(p, end, ',') == 0) {
                p++;
            }
            if (is_s && eq > 0 && p > val) {
                *s = val;
                *s_end = p;
                return true;
            }
            p += streamid_sep(p, end, ',');
        }
        return false;
    }
    bool read = end - v >= 4 && strncasecmp(v, "read", 4) == 0;
    bool publish = end - v >= 7 && strncasecmp(v, "publish", 7) == 0;
    if (!read && !publish) {
        return false;
    }
    const char *p = v + (read ? 4 : 7);
    for (int field = 0; field < 3; field++) { // the action, the path, the user
        while (field > 0 && p < end && streamid_sep(p, end, ':') == 0) {
            p++;
        }
        int k = streamid_sep(p, end, ':');
        if (k == 0) {
            return false; // "readers", or no user and password
        }
        p += k;
    }
    const char *val = p;
    while (p < end && streamid_sep(p, end, ':') == 0) {
        p++;
    }
    *s = val;
    *s_end = p;
    return p > val;
}

bool url_split_conn(const char *url, URL_CONN *c, const char *who)
{
    c->port = -1;
    if (url_split(url, c->scheme, sizeof(c->scheme), c->user, sizeof(c->user), c->pass,
                  sizeof(c->pass), c->host, sizeof(c->host), &c->port, c->path, sizeof(c->path))) {
        return true;
    }
    char masked[512];
    log_print(LOG_ERROR,
              "%s, %s: a part of the URL is too long (host %d, path %d, user and password %d "
              "characters at most), not connected",
              who, url_mask_password(url, masked, sizeof(masked)), (int)sizeof(c->host) - 1,
              (int)sizeof(c->path) - 1, (int)sizeof(c->user) - 1);
    return false;
}

char *url_mask_streamid(const char *id, char *out, size_t out_size)
{
    if (out_size == 0) {
        return out;
    }
    MASK_OUT m = {out, (int)out_size, 0};
    out[0] = '\0';
    const char *end = id + strlen(id);
    const char *from = id;
    const char *sec, *sec_end;
    if (streamid_secret(id, end, &sec, &sec_end)) {
        mask_secret(&m, &from, sec, sec_end);
    }
    mask_append(&m, from, (int)(end - from));
    return out;
}

// Masks the values of the secret options of the query [q, end) (q past
// its '?'), and a password inside an SRT stream id; *from is what is still
// to copy.
static void mask_query(MASK_OUT *m, const char **from, const char *q, const char *end)
{
    URL_OPTION opt;
    while (url_query_next(&q, end, &opt)) {
        if (opt.value_len >= 0 && url_secret_option(&opt)) {
            mask_secret(m, from, opt.value, opt.value + opt.value_len);
            continue;
        }
        char key[16];
        const char *s, *s_end;
        if (opt.value_len > 0 &&
            strcasecmp(url_option_key(&opt, key, sizeof(key)), "streamid") == 0 &&
            streamid_secret(opt.value, opt.value + opt.value_len, &s, &s_end)) {
            mask_secret(m, from, s, s_end);
        }
    }
}

// Appends [p, end) masked by fn into a buffer of its own (masking may make
// it longer).
static void mask_through(MASK_OUT *m, const char *p, const char *end,
                         char *(*fn)(const char *, char *, size_t))
{
    size_t n = (size_t)(end - p);
    char *raw = (char *)malloc(n + 1);
    char *shown = (char *)malloc(n * 4 + 16);
    if (raw != NULL && shown != NULL) {
        memcpy(raw, p, n);
        raw[n] = '\0';
        fn(raw, shown, n * 4 + 16);
        mask_append(m, shown, (int)strlen(shown));
    } else {
        m->off = m->size - 1; // nothing more, rather than a secret
    }
    free(raw);
    free(shown);
}

char *url_mask_password(const char *url, char *out, size_t out_size)
{
    if (out == NULL || out_size == 0) {
        return out;
    }
    out[0] = '\0';
    if (url == NULL) {
        return out;
    }
    URL_PARTS u;
    url_parse(url, &u);
    // Copied piece by piece, each secret replaced by "***".
    MASK_OUT m = {out, out_size > INT32_MAX ? INT32_MAX : (int)out_size, 0};
    const char *from = url; // what is still to copy
    if (u.ambiguous && u.plain_end >= 0 && u.pass > u.plain_end) {
        // Read plainly, the password's text is a path whose query may hold
        // secrets of its own, before the password's mask starts.
        const char *limit = url + u.pass - 1;
        const char *q =
            (const char *)memchr(url + u.plain_end, '?', (size_t)(limit - url - u.plain_end));
        if (q != NULL) {
            mask_query(&m, &from, q + 1, limit);
        }
    }
    if (u.pass >= 0) {
        mask_secret(&m, &from, url + u.pass, url + u.at);
    }
    if (u.query >= 0) {
        mask_query(&m, &from, url + u.query + 1, url + u.end);
    }
    mask_append(&m, from, (int)(url + u.end - from));
    // librtmp's options: their values may be URLs or queries too.
    if (url[u.end] != '\0') {
        mask_through(&m, url + u.end, url + strlen(url), url_mask_text);
    }
    url_mask_options(out);
    return out;
}

static bool mask_text_delim(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' ||
           c == '<' || c == '>';
}

// Appends [p, end), a piece of text that is no URL, with the secrets of a
// query in it masked.
static void mask_text_piece(MASK_OUT *m, const char *p, const char *end)
{
    const char *from = p;
    const char *q = (const char *)memchr(p, '?', (size_t)(end - p));
    if (q != NULL) {
        mask_query(m, &from, q + 1, end);
    }
    mask_append(m, from, (int)(end - from));
}

char *url_mask_text(const char *text, char *out, size_t out_size)
{
    if (out == NULL || out_size == 0) {
        return out;
    }
    out[0] = '\0';
    if (text == NULL) {
        return out;
    }
    MASK_OUT m = {out, out_size > INT32_MAX ? INT32_MAX : (int)out_size, 0};
    const char *p = text;
    while (*p != '\0' && m.off < m.size - 1) {
        if (mask_text_delim(*p)) {
            mask_append(&m, p, 1);
            p++;
            continue;
        }
        const char *e = p;
        while (*e != '\0' && !mask_text_delim(*e)) {
            e++;
        }
        const char *sep = (const char *)memmem(p, (size_t)(e - p), "://", 3);
        if (sep != NULL) {
            const char *s0 = sep;
            while (s0 > p && (isalnum((unsigned char)s0[-1]) || strchr("+.-", s0[-1]) != NULL)) {
                s0--;
            }
            mask_text_piece(&m, p, s0);
            mask_through(&m, s0, e, url_mask_password);
        } else {
            mask_text_piece(&m, p, e);
        }
        p = e;
    }
    return out;
}

bool host_resolve(const char *host, int type, NET_ADDR *addr)
{
    if (addr == NULL) {
        return false;
    }
    // Clearing first leaves both has_ flags 0 on every later failure.
    memset(addr, 0, sizeof(*addr));
    if (host == NULL || (type != 0 && type != 1)) {
        return false;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type == 0 ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_protocol = type == 0 ? IPPROTO_TCP : IPPROTO_UDP;
    struct addrinfo *res = NULL;
    if (getaddrinfo(host, NULL, &hints, &res) != 0 || res == NULL) {
        return false;
    }
    // Each family has one slot, so a later address of the same family replaces an earlier one.
    for (struct addrinfo *ai = res; ai != NULL; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
            memcpy(&addr->ipv4, ai->ai_addr, sizeof(struct sockaddr_in));
            addr->ipv4.sin_port = 0;
            addr->has_ipv4 = 1;
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(struct sockaddr_in6)) {
            memcpy(&addr->ipv6, ai->ai_addr, sizeof(struct sockaddr_in6));
            addr->ipv6.sin6_port = 0;
            addr->has_ipv6 = 1;
        }
    }
    freeaddrinfo(res);
    // True means the lookup succeeded; callers still test the has_ flags to learn which family was
    // found.
    return true;
}

int sock_wait(int fd, short events, int timeout_ms, int wake_fd)
{
    uint32_t t0 = sys_os_get_ms();
    for (;;) {
        if (sys_os_stop_pending()) {
            return SOCK_WAIT_STOP;
        }
        long left = timeout_ms - (long)(sys_os_get_ms() - t0);
        if (left < 0) {
            return 0;
        }
        // A stop signal waiting for the main thread shows on no descriptor:
        // it is looked for again every 100 ms.
        struct pollfd pfd[3] = {
            {fd, events, 0}, {sys_os_stop_fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int r = poll(pfd, 3, left < 100 ? (int)left : 100); // poll passes over a -1
        if (r < 0 && errno != EINTR) {
            return -1;
        }
        // A stop comes first: the socket it shuts down turns ready with it.
        if (r > 0 && (sys_os_stop_pending() || pfd[2].revents != 0)) {
            return SOCK_WAIT_STOP;
        }
        if (r > 0 && pfd[0].revents != 0) {
            return 1;
        }
    }
}

int tcp_connect_timeout(const struct sockaddr *addr, uint32_t timeout_ms, int wake_fd)
{
    if (addr == NULL || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) {
        return -1;
    }
    socklen_t len =
        addr->sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOGF(LOG_ERROR, "socket failed: %s", strerror(errno));
        return -1;
    }
    int err = connect(fd, addr, len) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
        int r = sock_wait(fd, POLLOUT, (int)timeout_ms, wake_fd);
        socklen_t el = sizeof(err);
        if (r == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) {
            err = errno;
        } else if (r == SOCK_WAIT_STOP && sys_os_stop_pending()) {
            LOGF(LOG_INFO, "stop asked: connect given up");
        } else if (r != 1) {
            err = r == 0 ? ETIMEDOUT : errno;
        }
        if (r == SOCK_WAIT_STOP) {
            close(fd);
            errno = ECANCELED;
            return -1;
        }
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    // Blocking from here on, with sends bounded by the same time-out.
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    struct timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (suseconds_t)(timeout_ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    return fd;
}

int tcp_connect_host(const char *host, int port, uint32_t timeout_ms, NET_ADDR *addr, int *family,
                     int wake_fd)
{
    NET_ADDR local;
    NET_ADDR *a = addr != NULL ? addr : &local;
    if (!host_resolve(host, 0, a)) {
        return -1;
    }
    if (a->has_ipv4) {
        a->ipv4.sin_port = htons((uint16_t)port);
        *family = AF_INET;
        return tcp_connect_timeout((struct sockaddr *)&a->ipv4, timeout_ms, wake_fd);
    }
    if (a->has_ipv6) {
        a->ipv6.sin6_port = htons((uint16_t)port);
        *family = AF_INET6;
        return tcp_connect_timeout((struct sockaddr *)&a->ipv6, timeout_ms, wake_fd);
    }
    return -1;
}

// Accepts dotted-quad text only; host names fail and nothing is looked up.
bool is_ipv4_text(const char *text)
{
    struct in_addr a;
    return text != NULL && inet_pton(AF_INET, text, &a) == 1;
}

// The address must come without brackets or port.
bool is_ipv6_text(const char *text)
{
    struct in6_addr a;
    return text != NULL && inet_pton(AF_INET6, text, &a) == 1;
}

bool is_ip_text(const char *text)
{
    return is_ipv4_text(text) || is_ipv6_text(text);
}

static const char g_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_encode(const uint8_t *data, int len, char *out, int out_size)
{
    if (data == NULL || out == NULL || len < 0) {
        return 0;
    }
    // Four characters for every started group of three bytes, in 64 bits so that a large len
    // cannot overflow. 4 bytes need 8 characters, hence an out_size of at least 9 with the
    // terminator.
    int64_t need = 4 * (((int64_t)len + 2) / 3);
    if ((int64_t)out_size - 1 < need) {
        return 0;
    }
    int o = 0;
    for (int i = 0; i < len; i += 3) {
        // Up to three bytes are packed into 24 bits and cut into four 6-bit indexes. The single
        // byte 0x4D gives indexes 19 and 16 and two pads: "TQ==".
        uint32_t v = (uint32_t)data[i] << 16;
        if (i + 1 < len)
            v |= (uint32_t)data[i + 1] << 8;
        if (i + 2 < len)
            v |= data[i + 2];
        out[o++] = g_b64[(v >> 18) & 63];
        out[o++] = g_b64[(v >> 12) & 63];
        out[o++] = i + 1 < len ? g_b64[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? g_b64[v & 63] : '=';
    }
    out[o] = '\0';
    return o;
}

static int b64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int base64_decode(const char *text, int text_len, uint8_t *out, int out_size)
{
    if (text == NULL || text_len <= 0 || text[0] == '\0') {
        return 0;
    }
    int o = 0;
    uint32_t acc = 0;
    int bits = 0;
    int i = 0;
    for (; i < text_len && text[i] != '\0'; i++) {
        char c = text[i];
        // Padding drops the leftover bits, so another encoded piece may follow it.
        if (c == '=') {
            acc = 0;
            bits = 0;
            continue;
        }
        int v = b64_value(c);
        // Characters outside the alphabet, such as line breaks, are skipped.
        if (v < 0) {
            continue;
        }
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        // "TQ" shifts in 19 and 16, which makes 1232 in 12 bits. The top 8 are 77, or 0x4D, and
        // the 4 left wait for the next character.
        if (bits >= 8) {
            bits -= 8;
            if (o >= out_size) {
                // A full buffer gives -1, which tells it apart from empty input, where the result
                // is 0.
                return -1;
            }
            out[o++] = (uint8_t)(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    return o;
}

int bin_to_hex_str(const uint8_t *data, int len, char *out, int out_size)
{
    // Needs 2 * len + 1 bytes. The result is a success flag and not a length.
    if (data == NULL || out == NULL || len < 0 || 2 * (int64_t)len >= out_size) {
        return 0;
    }
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < len; i++) {
        out[2 * i] = hex[data[i] >> 4];
        out[2 * i + 1] = hex[data[i] & 15];
    }
    out[2 * len] = '\0';
    return 1;
}

char *to_lower_str(char *text)
{
    // Works in place and returns its argument, null included. The cast matters because tolower is
    // undefined for negative values other than EOF.
    for (char *p = text; p != NULL && *p != '\0'; p++) {
        *p = (char)tolower((unsigned char)*p);
    }
    return text;
}

char *to_upper_str(char *text)
{
    for (char *p = text; p != NULL && *p != '\0'; p++) {
        *p = (char)toupper((unsigned char)*p);
    }
    return text;
}

int hex_char_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// out needs room for count + 1 bytes. A decoded zero byte does not end the output, so the returned
// length is the reliable one.
int url_decode(char *out, const char *text, int count)
{
    int o = 0;
    int i = 0;
    while (i < count && text[i] != '\0') {
        char c = text[i];
        if (c == '+') {
            out[o++] = ' ';
            i++;
        } else if (c == '%' && count - i >= 3 && hex_char_value(text[i + 1]) >= 0) {
            int v = hex_char_value(text[i + 1]);
            i += 2;
            if (hex_char_value(text[i]) >= 0) {
                v = v * 16 + hex_char_value(text[i]);
                i++;
            }
            out[o++] = (char)v;
        } else {
            out[o++] = c;
            i++;
        }
    }
    out[o] = '\0';
    return o;
}

uint8_t rb8(const uint8_t *p)
{
    return p[0];
}
// These readers and writers use big-endian order at any alignment: the bytes 0x12 0x34 read as
// 0x1234. The caller guarantees that the bytes exist.
uint16_t rb16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}
uint32_t rb32(const uint8_t *p)
{
    // The casts come before the shifts because a byte promoted to int could overflow when shifted
    // by 24.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
uint64_t rb64(const uint8_t *p)
{
    return ((uint64_t)rb32(p) << 32) | rb32(p + 4);
}
// The writers return the number of bytes written, so a caller can advance its position by the
// result.
int wb8(uint8_t *p, uint8_t v)
{
    p[0] = v;
    return 1;
}
int wb16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
    return 2;
}
int wb32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
    return 4;
}

bool str_appendf(char *buf, int size, int *off, const char *fmt, ...)
{
    // Once an append has failed, *off equals size and further ones fail here, so a run of appends
    // can be checked at its end.
    if (*off >= size) {
        return false;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *off, (size_t)(size - *off), fmt, ap);
    va_end(ap);
    // vsnprintf returns the full length without the terminator, so an equal length does not fit
    // either. With size 10 and *off 6, three characters fit and four fail.
    if (n < 0 || n >= size - *off) {
        *off = size;
        return false;
    }
    *off += n;
    return true;
}
