// This file implements the HTTP client connection: TLS with certificate
// and host-name checks, sending, receiving a complete response, and the
// Basic and Digest credentials.
#include "http/http_cln.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/log.h"
#include "base/sys_os.h"
#include "base/util.h"
#include "http/hash.h"

// Runs the TLS handshake on the non-blocking socket, each wait beside the
// stop: 1 done, 0 time-out, SOCK_WAIT_STOP, -1 failure. The socket is
// blocking again afterwards.
static int http_cln_handshake(HTTPREQ *req, int timeout_ms)
{
    // Non-blocking mode makes SSL_connect return when it needs the network, so the waiting is done
    // in sock_wait, where a stop can end it.
    int fl = fcntl(req->cfd, F_GETFL);
    if (fl < 0 || fcntl(req->cfd, F_SETFL, fl | O_NONBLOCK) != 0) {
        return -1;
    }
    uint32_t t0 = sys_os_get_ms();
    int ret = -1;
    for (;;) {
        int r = SSL_connect(req->ssl);
        if (r == 1) {
            ret = 1;
            break;
        }
        int err = SSL_get_error(req->ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            // Refused (a certificate), or the connection failed: the stop
            // shuts the socket down under a handshake it has not ended yet.
            ret = sys_os_stop_pending() ? SOCK_WAIT_STOP : -1;
            break;
        }
        // Each wait gets only what is left of the whole time: with 5000 ms allowed and 1200 gone,
        // 3800. The unsigned subtraction stays right when the millisecond counter wraps.
        long left = timeout_ms - (long)(sys_os_get_ms() - t0);
        ret = left > 0 ? sock_wait(req->cfd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                   (int)left)
                       : 0;
        if (ret != 1) {
            break;
        }
    }
    // Every way out of the loop passes here, since the later reads and writes expect a blocking
    // socket.
    fcntl(req->cfd, F_SETFL, fl);
    return ret;
}

// Needs a connected cfd and host filled in. It does not set HTTP_REQ_TLS, without which sending
// and receiving go over the plain socket. After a failure the session may still hang on req;
// http_cln_free_req releases it.
bool http_cln_ssl_conn(HTTPREQ *req, int timeout_ms)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == NULL) {
        LOGF(LOG_ERROR, "%s: no TLS context could be made", req->host);
        return false;
    }
    SSL_CTX_set_default_verify_paths(ctx);
    // With SSL_VERIFY_PEER a certificate that does not verify fails the handshake itself, before
    // any request is sent.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    struct timeval tv;
    // These limits stay on the socket after the handshake and bound the later blocking reads and
    // writes. 2500 ms becomes 2 s and 500000 us.
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (suseconds_t)(timeout_ms % 1000) * 1000;
    setsockopt(req->cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(req->cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    req->ssl = SSL_new(ctx);
    SSL_CTX_free(ctx); // the session keeps a reference
    if (req->ssl == NULL) {
        LOGF(LOG_ERROR, "%s: no TLS session could be made", req->host);
        return false;
    }
    // The certificate must name the host we asked for.
    X509_VERIFY_PARAM *param = SSL_get0_param(req->ssl);
    // An address is checked against the certificate's IP entries, and no server name is sent for
    // it because that extension carries DNS names only.
    if (is_ip_text(req->host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, req->host);
    } else {
        SSL_set_tlsext_host_name(req->ssl, req->host);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, req->host, 0);
    }
    SSL_set_fd(req->ssl, req->cfd);
    int hs = http_cln_handshake(req, timeout_ms);
    if (hs == SOCK_WAIT_STOP) {
        LOGF(LOG_INFO, "stop asked: handshake with %s given up", req->host);
        ERR_clear_error();
        return false;
    }
    if (hs == 0) {
        LOGF(LOG_ERROR, "no TLS answer from %s within %d ms", req->host, timeout_ms);
        ERR_clear_error();
        return false;
    }
    if (hs != 1) {
        // The verify result separates a refused certificate from other handshake failures, so the
        // log can give the reason.
        long verify = SSL_get_verify_result(req->ssl);
        if (verify != X509_V_OK) {
            LOGF(LOG_ERROR, "certificate of %s refused: %s", req->host,
                 X509_verify_cert_error_string(verify));
        } else {
            LOGF(LOG_ERROR, "TLS handshake with %s failed", req->host);
        }
        // OpenSSL's error queue belongs to the thread; entries left in it could make SSL_get_error
        // misjudge a later call.
        ERR_clear_error();
        return false;
    }
    // Made only once the handshake is done, so no other thread may send or receive on req before
    // this function returns true.
    req->ssl_mutex = sys_os_create_mutex();
    return true;
}

// Returns the bytes sent. A plain send that fails part way returns the smaller count, not an
// error, so the caller must compare it with len.
int http_cln_tx(HTTPREQ *req, const char *data, int len)
{
    if (req->cfd <= 0) {
        return -1;
    }
    // The time starts before the send, so a slow send uses up part of it.
    req->due = sys_os_get_ms() + HTTP_ANSWER_MS;
    // If the counter wraps so that the sum is exactly 0, it becomes 1, one millisecond later.
    req->due += req->due == 0; // 0 means none due
    if (req->flags & HTTP_REQ_TLS) {
        int ret = 0;
        sys_os_mutex_enter(req->ssl_mutex);
        if (req->ssl != NULL) {
            ret = SSL_write(req->ssl, data, len);
        }
        sys_os_mutex_leave(req->ssl_mutex);
        return ret;
    }
    int sent = 0;
    while (sent < len) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
        // SIGPIPE that could end the process.
        ssize_t n = send(req->cfd, data + sent, (size_t)(len - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return sent > 0 ? sent : (int)n;
        }
        sent += (int)n;
    }
    return sent;
}

int http_cln_recv(HTTPREQ *req, char *buf, int len)
{
    if (req->flags & HTTP_REQ_TLS) {
        int ret = -1;
        sys_os_mutex_enter(req->ssl_mutex);
        if (req->ssl != NULL) {
            ret = SSL_read(req->ssl, buf, len);
            if (ret <= 0) {
                int err = SSL_get_error(req->ssl, ret);
                // Only an orderly TLS close counts as closed; a socket time-out or a broken
                // connection gives -1.
                ret = err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
                ERR_clear_error();
            }
        }
        sys_os_mutex_leave(req->ssl_mutex);
        return ret;
    }
    for (;;) {
        ssize_t n = recv(req->cfd, buf, (size_t)len, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return (int)n;
    }
}

bool http_cln_pending(HTTPREQ *req)
{
    if (!(req->flags & HTTP_REQ_TLS)) {
        return false;
    }
    bool pending = false;
    sys_os_mutex_enter(req->ssl_mutex);
    if (req->ssl != NULL) {
        pending = SSL_pending(req->ssl) > 0;
    }
    sys_os_mutex_leave(req->ssl_mutex);
    return pending;
}

// Parses the header block held in the receive buffer into a new message
// of size bytes; null on failure (logged).
static HTTPMSG *http_cln_parse_header(HTTPREQ *req, int size)
{
    // size covers the header and whatever body is to follow it, so it must be at least hdr_len;
    // the extra byte is for the terminator.
    HTTPMSG *msg = http_get_msg_buf(size + 1);
    if (msg == NULL) {
        LOGF(LOG_ERROR, "%s: no message buffer free for the answer", req->host);
        return NULL;
    }
    memcpy(msg->msg_buf, req->p_rbuf, (size_t)req->hdr_len);
    msg->msg_buf[req->hdr_len] = '\0';
    http_log_rx(req->host, msg->msg_buf);
    // The parser has to consume exactly the header block; any other count means that the message
    // is not kept.
    int parsed = http_msg_parse_part1(msg->msg_buf, req->hdr_len, msg);
    if (parsed != req->hdr_len) {
        if (parsed >= 0) { // a failure says why where it is found
            LOGF(LOG_ERROR, "%s: the answer header (%d bytes) is no HTTP response", req->host,
                 req->hdr_len);
        }
        http_free_msg(msg);
        return NULL;
    }
    return msg;
}

// Makes one receive step. True means only that nothing failed: the answer is whole once rx_msg is
// set, so callers loop on that. Progress is kept in p_rbuf, dlen, hdr_len and ctt_len between
// calls and is not reset after a whole message; a null p_rbuf starts a new one.
bool http_cln_rx(HTTPREQ *req)
{
    if (req->p_rbuf == NULL) {
        req->p_rbuf = req->rcv_buf;
        // One less than the size of rcv_buf, which leaves room for the terminator written after
        // each read.
        req->mlen = 2048;
        req->dlen = req->hdr_len = req->ctt_len = 0;
    }
    int room = req->mlen - req->dlen;
    // A full buffer gives n = 0 without a read and is then handled like a close.
    int n = room > 0 ? http_cln_recv(req, req->p_rbuf + req->dlen, room) : 0;
    if (n < 0) {
        LOGF(LOG_INFO, "%s: receive failed after %d bytes of the answer: %s", req->host, req->dlen,
             strerror(errno));
        return false;
    }
    req->dlen += n;
    req->p_rbuf[req->dlen] = '\0';
    if (n == 0) {
        // A body without a known length ends here: with a header of 200 bytes and 5200 held,
        // ctt_len becomes 5000. The total then equals dlen and the message is completed below.
        if (req->hdr_len > 0 && req->ctt_len == HTTP_READ_TO_CLOSE &&
            req->dlen < req->hdr_len + req->ctt_len) {
            req->ctt_len = req->dlen - req->hdr_len; // the body ends at the close
        } else {
            LOGF(LOG_INFO, "%s: the connection closed after %d bytes of the answer", req->host,
                 req->dlen);
            return false;
        }
    }
    // Too few bytes to judge whether this is HTTP; wait for more.
    if (req->dlen <= 15) {
        return true;
    }
    if (!http_is_http_msg(req->p_rbuf)) {
        LOGF(LOG_ERROR, "%s answered with no HTTP", req->host);
        return false;
    }
    HTTPMSG *msg = NULL;
    // msg is set only in the call that finds the end of the header. Later calls come with null and
    // parse the header again once the body is whole.
    if (req->hdr_len == 0) {
        int end = http_pkt_find_end(req->p_rbuf);
        if (end == 0) {
            // No end of header yet: carry on only while http_header_check returns 0 for what is
            // held.
            return http_header_check("http_cln_rx", req->host, req->p_rbuf, req->dlen,
                                     req->mlen) == 0;
        }
        req->hdr_len = end;
        msg = http_cln_parse_header(req, end);
        if (msg == NULL) {
            return false;
        }
        req->ctt_len = msg->ctt_len;
        // A length of 0 is read as "not announced" when the type is JPEG or bytes already follow
        // the header. Otherwise the message is complete with its header alone.
        if (req->ctt_len == 0 && (msg->ctt_type == CTT_JPG || req->dlen > req->hdr_len)) {
            req->ctt_len = HTTP_READ_TO_CLOSE;
        }
    }
    // Added as 64 bits so that a large content length cannot overflow the sum.
    int64_t total = (int64_t)req->hdr_len + req->ctt_len;
    if (total > req->mlen) {
        // The whole message gets one buffer: a header of 300 and a body of 5000 exceed 2048, so
        // 5301 bytes are allocated. A body read to the close takes 0x200000 bytes plus the header
        // at once.
        char *big = (char *)malloc((size_t)total + 1);
        if (big == NULL) {
            http_free_msg(msg);
            return false;
        }
        // Copy before the free, because p_rbuf may point into the old heap buffer. The extra byte
        // carries the terminator along.
        memcpy(big, req->p_rbuf, (size_t)req->dlen + 1);
        free(req->dyn_recv_buf);
        req->dyn_recv_buf = big;
        req->p_rbuf = big;
        req->mlen = (int)total;
        // This message was sized for the header only; it is built again when the body has come.
        http_free_msg(msg);
        return true;
    }
    if (req->dlen < total) {
        http_free_msg(msg);
        return true;
    }
    if (msg == NULL) {
        msg = http_cln_parse_header(req, (int)total);
        if (msg == NULL) {
            return false;
        }
    }
    if (req->ctt_len > 0) {
        // Happens when header and body end in the same read: the message was requested for the
        // header alone. A header of 180 and a body of 60 need 241 bytes, so the header is parsed
        // again into a larger one.
        if (msg->buf_size < total + 1) {
            HTTPMSG *bigger = http_cln_parse_header(req, (int)total);
            http_free_msg(msg);
            if (bigger == NULL) {
                return false;
            }
            msg = bigger;
        }
        // The body goes directly behind the header in the message's own buffer, so the message
        // does not depend on the receive buffer.
        char *body = msg->msg_buf + req->hdr_len;
        memcpy(body, req->p_rbuf + req->hdr_len, (size_t)req->ctt_len);
        body[req->ctt_len] = '\0';
        // The range relies on the order of the CTT_ values: a type added between CTT_SDP and
        // CTT_XML will have its body logged as text.
        if ((msg->ctt_type >= CTT_SDP && msg->ctt_type <= CTT_XML) || msg->ctt_type == CTT_JSON) {
            http_log_rx(req->host, body);
        }
        int got = http_msg_parse_part2(body, req->ctt_len, msg);
        if (got != req->ctt_len) {
            LOGF(LOG_ERROR, "%s: a body of %d text bytes where %d were announced", req->host, got,
                 req->ctt_len);
            http_free_msg(msg);
            return false;
        }
    }
    // req owns the new message from here on, and the one it replaces is released. Bytes beyond
    // total stay in the receive buffer and are not part of it.
    http_free_msg(req->rx_msg);
    req->rx_msg = msg;
    return true;
}

// True, after one WARN line, when the answer is past its time.
static bool http_cln_late(HTTPREQ *req)
{
    // The signed difference works across a wrap of the counter: due 5 at time 0xFFFFFFF0 is 21 ms
    // ahead, although it is the smaller number.
    if (req->due == 0 || (int32_t)(req->due - sys_os_get_ms()) > 0) {
        return false;
    }
    LOGF(LOG_WARN, "%s: no whole answer within %d s: given up", req->host, HTTP_ANSWER_MS / 1000);
    return true;
}

int http_cln_wait(HTTPREQ *req, int timeout_ms)
{
    if (http_cln_late(req)) {
        return HTTP_WAIT_LATE;
    }
    if (req->due != 0) {
        // With 300 ms left and timeout_ms of 1000, the wait is 300.
        int32_t left = (int32_t)(req->due - sys_os_get_ms());
        timeout_ms = timeout_ms < left ? timeout_ms : (int)left;
    }
    int r = sock_wait(req->cfd, POLLIN, timeout_ms);
    // A time-out may come from the shortened wait, so the answer's time is checked again: 0 tells
    // the caller that it may go on waiting.
    return r == 0 && http_cln_late(req) ? HTTP_WAIT_LATE : r;
}

// Returns at once if rx_msg is already set, so an earlier message must be released before waiting
// for the next.
bool http_cln_rx_timeout(HTTPREQ *req, int timeout_ms)
{
    // Counted in whole seconds: 2500 ms gives 2. Below 1000 the limit is 0, and the first silent
    // second ends the wait.
    int limit = timeout_ms / 1000;
    int waited = 0;
    while (req->rx_msg == NULL) {
        if (http_cln_late(req)) {
            return false; // bytes keep coming, too slowly
        }
        // Bytes that OpenSSL has already decrypted no longer show on the socket; waiting for it to
        // become readable could stall with data at hand.
        if (!http_cln_pending(req)) {
            int sret = http_cln_wait(req, 1000);
            if (sret == HTTP_WAIT_LATE) {
                return false;
            }
            if (sret == SOCK_WAIT_STOP) {
                LOGF(LOG_INFO, "stop asked: wait given up");
                return false;
            }
            if (sret < 0) {
                LOGF(LOG_ERROR, "%s: waiting for the answer failed: %s", req->host, strerror(errno));
                return false;
            }
            if (sret == 0) {
                // Silent seconds add up over the whole answer; arriving data does not set the
                // count back.
                if (++waited >= limit) {
                    LOGF(LOG_WARN, "%s: no answer within %d s", req->host, limit);
                    return false;
                }
                continue;
            }
        }
        if (!http_cln_rx(req)) {
            return false;
        }
    }
    return true;
}

// Only shuts the socket down and leaves the descriptor open, so its number cannot be reused under
// the other thread. The mutex is not taken, because a blocked TLS read holds it.
void http_cln_shutdown(HTTPREQ *req)
{
    if (req->cfd > 0) {
        shutdown(req->cfd, SHUT_RDWR);
    }
}

// Leaves the record empty but keeps the flags, host, url and credentials for another connection.
// No other thread may still be using req.
void http_cln_free_req(HTTPREQ *req)
{
    if (req->ssl_mutex != NULL || req->ssl != NULL) {
        sys_os_mutex_enter(req->ssl_mutex);
        if (req->ssl != NULL) {
            SSL_free(req->ssl);
            req->ssl = NULL;
        }
        sys_os_mutex_leave(req->ssl_mutex);
        sys_os_destroy_sig_mutex(req->ssl_mutex);
        req->ssl_mutex = NULL;
    }
    // SSL_set_fd does not hand the socket over to the session, so it is closed here for TLS as
    // well.
    if (req->cfd > 0) {
        close(req->cfd);
    }
    req->cfd = -1;
    free(req->dyn_recv_buf);
    req->dyn_recv_buf = NULL;
    http_free_msg(req->rx_msg);
    req->rx_msg = NULL;
    req->dlen = req->hdr_len = req->ctt_len = 0;
    req->p_rbuf = NULL;
    req->mlen = 0;
}

// Copies one challenge parameter; false (why set) when its value does not
// fit the field: a cut nonce or realm gives a response the server refuses
// as if the password were wrong.
static bool http_auth_param(const char *text, int len, const char *name, char *dst, int size,
                            bool *found, char *why, int why_size)
{
    // Larger than the fields it is copied to, so that an overlong value can be measured instead of
    // arriving already cut.
    char v[1024];
    *found = http_get_param(text, len, name, v, sizeof(v));
    dst[0] = '\0';
    if (!*found) {
        // A missing parameter is no error here; the caller decides from found whether it was
        // required.
        return true;
    }
    // A field of 128 bytes takes at most 127 characters and the terminator.
    if (strlen(v) >= (size_t)size) {
        if (why != NULL) {
            snprintf(why, (size_t)why_size,
                     "Digest challenge's %s of %s%d characters over the limit of %d", name,
                     strlen(v) >= sizeof(v) - 1 ? "at least " : "", (int)strlen(v), size - 1);
        }
        return false;
    }
    str_copy(dst, (size_t)size, v);
    return true;
}

static bool http_get_auth_params(const char *text, HTTP_AUTH_INFO *info, char *why, int why_size)
{
    int len = (int)strlen(text);
    char v[128];
    bool found = false;
    if (!http_auth_param(text, len, "algorithm", info->auth_algorithm,
                         sizeof(info->auth_algorithm), &found, why, why_size) ||
        !http_auth_param(text, len, "realm", info->auth_realm, sizeof(info->auth_realm), &found,
                         why, why_size)) {
        return false;
    }
    // found comes from the realm, which was looked up last. Realm and nonce are required, while a
    // missing algorithm is accepted.
    if (!found) {
        return false;
    }
    if (!http_auth_param(text, len, "nonce", info->auth_nonce, sizeof(info->auth_nonce), &found,
                         why, why_size) ||
        !found) {
        return false;
    }
    http_get_param(text, len, "qop", v, sizeof(v));
    // qop counts as "auth" only when that word stands alone in the list.
    info->auth_qop[0] = '\0';
    // In "auth,auth-int" the word is followed by a comma and counts; in "auth-int" it is followed
    // by '-' and does not, which leaves qop empty and selects the response form without it.
    const char *a = strstr(v, "auth");
    if (a != NULL) {
        char before = a == v ? ' ' : a[-1];
        char after = a[4] == '\0' ? ' ' : a[4];
        bool sep_b = before == ',' || before == ' ' || (before >= '\t' && before <= '\r');
        bool sep_a = after == ',' || after == ' ' || (after >= '\t' && after <= '\r');
        if (sep_b && sep_a) {
            str_copy(info->auth_qop, sizeof(info->auth_qop), "auth");
        }
    }
    if (!http_auth_param(text, len, "opaque", info->auth_opaque, sizeof(info->auth_opaque),
                         &found, why, why_size)) {
        return false;
    }
    info->auth_opaque_flag = found ? 1 : 0;
    info->auth_stale =
        http_get_param(text, len, "stale", v, sizeof(v)) && strcasecmp(v, "true") == 0;
    return true;
}

// Splits "Scheme params" into the scheme and the text after it.
static const char *http_auth_scheme(const char *value, char *scheme, int size)
{
    int next = 0;
    http_get_token(value, 0, (int)strlen(value), scheme, size, &next, HTTP_TOKEN_PLAIN);
    return value + next;
}

// The first usable Digest challenge into info; why (may be null) says what
// was wrong with a Digest challenge that was not usable.
static bool http_digest_scan(HTTPMSG *msg, HTTP_AUTH_INFO *info, char *why, int why_size)
{
    info->auth_response[0] = '\0';
    for (HDRV *h = http_find_headline(msg, "WWW-Authenticate"); h != NULL;
         h = http_find_headline_next(msg, "WWW-Authenticate", h)) {
        char scheme[128];
        const char *params = http_auth_scheme(h->value_string, scheme, sizeof(scheme));
        if (strcasecmp(scheme, "digest") != 0) {
            continue;
        }
        // Parsed into a copy, so an unusable challenge leaves the earlier realm and nonce alone.
        // The copy also carries the name, password and counter over.
        HTTP_AUTH_INFO tmp = *info;
        if (!http_get_auth_params(params, &tmp, why, why_size)) {
            continue;
        }
        const char *alg = tmp.auth_algorithm;
        // Comparing only the start lets the "-sess" variants through as well; no algorithm at all
        // means MD5.
        if (alg[0] == '\0' || strncasecmp(alg, "MD5", 3) == 0 ||
            strncasecmp(alg, "SHA-256", 7) == 0) {
            if (strcmp(tmp.auth_nonce, info->auth_nonce) != 0) {
                tmp.auth_nc = 0; // the count is per nonce
            }
            *info = tmp;
            return true;
        }
        // A reason already noted for an earlier challenge is kept.
        if (why != NULL && why[0] == '\0') {
            snprintf(why, (size_t)why_size, "Digest algorithm %s not supported", alg);
        }
    }
    return false;
}

// When it returns false, info is unchanged except for auth_response, which is emptied.
bool http_get_digest_info(HTTPMSG *msg, HTTP_AUTH_INFO *info)
{
    return http_digest_scan(msg, info, NULL, 0);
}

bool http_has_basic_challenge(HTTPMSG *msg)
{
    for (HDRV *h = http_find_headline(msg, "WWW-Authenticate"); h != NULL;
         h = http_find_headline_next(msg, "WWW-Authenticate", h)) {
        char scheme[128];
        http_auth_scheme(h->value_string, scheme, sizeof(scheme));
        if (strcasecmp(scheme, "basic") == 0) {
            return true;
        }
    }
    return false;
}

int http_auth_choose(HTTPMSG *msg, HTTP_AUTH_INFO *info, const char *who, const char *host)
{
    char why[160] = "";
    // Digest is tried over all the challenges first, so it wins even when Basic is listed before
    // it.
    if (msg != NULL && http_digest_scan(msg, info, why, (int)sizeof(why))) {
        return HTTP_AUTH_DIGEST;
    }
    // A null msg means that there is no challenge to read, and Basic is chosen.
    if (msg == NULL || http_has_basic_challenge(msg) ||
        http_find_headline(msg, "WWW-Authenticate") == NULL) {
        return HTTP_AUTH_BASIC;
    }
    log_print(LOG_ERROR, "%s, %s: %s: the password is not sent", who, host,
              why[0] != '\0' ? why : "no supported authentication offered");
    return HTTP_AUTH_NONE;
}

// prev must be a copy taken before the new challenge was read, since http_auth_choose overwrites
// the record it is given.
bool http_auth_refused(int prev_mode, const HTTP_AUTH_INFO *prev, int mode,
                       const HTTP_AUTH_INFO *next)
{
    if (mode != prev_mode) {
        return false; // another scheme: answered once more
    }
    // The same scheme without Digest has no nonce to renew, so a repeat is a refusal.
    if (mode != HTTP_AUTH_DIGEST) {
        return true;
    }
    if (next->auth_stale && strcmp(next->auth_nonce, prev->auth_nonce) != 0) {
        return false;
    }
    return strcmp(next->auth_realm, prev->auth_realm) == 0 &&
           strcasecmp(next->auth_algorithm, prev->auth_algorithm) == 0;
}

// A null user or pass keeps the one stored before. The challenge is read from rx_msg, so call this
// before that message is released.
int http_cln_auth_set(HTTPREQ *req, const char *user, const char *pass)
{
    HTTP_AUTH_INFO *info = &req->auth_info;
    if (user != NULL) {
        str_copy(info->auth_name, sizeof(info->auth_name), user);
    }
    if (pass != NULL) {
        str_copy(info->auth_pwd, sizeof(info->auth_pwd), pass);
    }
    req->auth_mode = http_auth_choose(req->rx_msg, info, "http_cln_auth_set", req->host);
    if (req->auth_mode == HTTP_AUTH_DIGEST) {
        // The digest covers the uri, so it has to be the path that the request line carries; after
        // a change of url this must be set again.
        str_copy(info->auth_uri, sizeof(info->auth_uri), req->url);
    }
    // Set even for HTTP_AUTH_NONE; http_cln_auth_line then writes nothing.
    req->flags |= HTTP_REQ_AUTH;
    return req->auth_mode;
}

// out must hold 65 bytes: 64 hex digits of SHA-256 and the terminator. MD5 fills 33 of them.
static void hash_hex(bool sha, const char *text, char *out)
{
    uint8_t d[32];
    int n;
    if (sha) {
        SHA256_CTX_T c;
        sha256_init(&c);
        sha256_update(&c, text, strlen(text));
        sha256_final(&c, d);
        n = 32;
    } else {
        MD5_CTX_T c;
        md5_init(&c);
        md5_update(&c, text, strlen(text));
        md5_final(&c, d);
        n = 16;
    }
    bin_to_hex_str(d, n, out, 65);
}

// Needs the credentials, challenge and auth_uri in info. Each call uses up one counter value and
// makes a new client nonce, so the fields must be sent as this call left them.
bool http_calc_auth_digest(HTTP_AUTH_INFO *info, const char *method)
{
    const char *alg = info->auth_algorithm;
    bool sha;
    if (alg[0] == '\0' || strncasecmp(alg, "MD5", 3) == 0) {
        sha = false;
    } else if (strncasecmp(alg, "SHA-256", 7) == 0) {
        sha = true;
    } else {
        return false;
    }
    // Raised before use, so the first request on a new nonce carries 00000001.
    info->auth_nc++;
    snprintf(info->auth_ncstr, sizeof(info->auth_ncstr), "%08X", info->auth_nc);
    snprintf(info->auth_cnonce, sizeof(info->auth_cnonce), "%08X%08X", (unsigned)rand(),
             (unsigned)rand());
    char text[1024];
    char ha1[65], ha2[65];
    snprintf(text, sizeof(text), "%s:%s:%s", info->auth_name, info->auth_realm, info->auth_pwd);
    hash_hex(sha, text, ha1);
    // The session variants hash the first result again with both nonces. text is filled from ha1
    // before ha1 is overwritten.
    if (strcasecmp(alg, sha ? "SHA-256-sess" : "MD5-sess") == 0) {
        snprintf(text, sizeof(text), "%s:%s:%s", ha1, info->auth_nonce, info->auth_cnonce);
        hash_hex(sha, text, ha1);
    }
    // The method is part of the hash, so a response made for one method does not fit another.
    snprintf(text, sizeof(text), "%s:%s", method, info->auth_uri);
    hash_hex(sha, text, ha2);
    // With qop the counter and client nonce enter the hash and must be sent too;
    // http_cln_auth_line tests the same field to add them.
    if (info->auth_qop[0] != '\0') {
        snprintf(text, sizeof(text), "%s:%s:%s:%s:%s:%s", ha1, info->auth_nonce, info->auth_ncstr,
                 info->auth_cnonce, info->auth_qop, ha2);
    } else {
        snprintf(text, sizeof(text), "%s:%s:%s", ha1, info->auth_nonce, ha2);
    }
    hash_hex(sha, text, info->auth_response);
    return true;
}

// Returns the length of the line with its CRLF, or 0 when none can be made; buf may then hold a
// partial line and must not be sent. Call it for every request, because the Digest response
// depends on the method and the counter.
int http_cln_auth_line(HTTPREQ *req, const char *method, char *buf, int size)
{
    HTTP_AUTH_INFO *info = &req->auth_info;
    int off = 0;
    if (req->auth_mode == HTTP_AUTH_DIGEST) {
        if (!http_calc_auth_digest(info, method)) {
            return 0;
        }
        bool ok = str_appendf(buf, size, &off,
                              "Authorization: Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", "
                              "uri=\"%s\", response=\"%s\"",
                              info->auth_name, info->auth_realm, info->auth_nonce, info->auth_uri,
                              info->auth_response);
        // ok carries the first failed append through to the end, so a line that does not fit is
        // never returned as whole.
        if (ok && info->auth_opaque_flag) {
            ok = str_appendf(buf, size, &off, ", opaque=\"%s\"", info->auth_opaque);
        }
        if (ok && info->auth_qop[0] != '\0') {
            ok = str_appendf(buf, size, &off, ", qop=\"%s\", cnonce=\"%s\", nc=%s", info->auth_qop,
                             info->auth_cnonce, info->auth_ncstr);
        }
        // The algorithm is echoed only if the server named one, in the server's own spelling.
        if (ok && info->auth_algorithm[0] != '\0') {
            ok = str_appendf(buf, size, &off, ", algorithm=%s", info->auth_algorithm);
        }
        ok = ok && str_appendf(buf, size, &off, "\r\n");
        return ok ? off : 0;
    }
    if (req->auth_mode == HTTP_AUTH_BASIC) {
        char plain[128];
        snprintf(plain, sizeof(plain), "%s:%s", info->auth_name, info->auth_pwd);
        plain[126] = '\0';
        char b64[200];
        if (base64_encode((const uint8_t *)plain, (int)strlen(plain), b64, sizeof(b64)) <= 0) {
            return 0;
        }
        return str_appendf(buf, size, &off, "Authorization: Basic %s\r\n", b64) ? off : 0;
    }
    return 0;
}

void http_log_rx(const char *host, const char *text)
{
    // Checked first, so that no copy is made or masked when DEBUG lines are not shown.
    if (log_get_level() > LOG_DEBUG) {
        return;
    }
    // Masking can lengthen the text, as "***" may replace a shorter secret, so 100 characters get
    // 264 bytes. If the allocation fails, the message is just not logged.
    int size = (int)strlen(text) * 2 + 64;
    char *shown = (char *)malloc((size_t)size);
    if (shown != NULL) {
        http_mask_auth(text, shown, size);
        log_print(LOG_DEBUG, "RX from %s << %s", host, shown);
    }
    free(shown);
}

void http_mask_auth(const char *text, char *out, int size)
{
    // Every URL and query in the message shows as the printed URLs do: a
    // camera's "?pwd=" or "?token=" is a secret too, in the request line
    // as in a Content-Base, Location or a=control that echoes it.
    url_mask_text(text, out, (size_t)size);
    char *p = out;
    // The search includes the line break before the name, so only a line that begins with it
    // matches; 15 is the length of that pattern.
    while ((p = strcasestr(p, "\nAuthorization:")) != NULL) {
        p += 15;
        char *eol = strpbrk(p, "\r\n");
        size_t tail = eol != NULL ? strlen(eol) : 0;
        if ((size_t)(p - out) + 4 + tail < (size_t)size) {
            // The rest of the text is moved up behind the mask, with memmove because the two
            // ranges overlap: "Authorization: Basic abc" becomes "Authorization: ***". Without a
            // line end only the terminator is moved.
            memmove(p + 4, eol != NULL ? eol : p + strlen(p), tail + 1);
            memcpy(p, " ***", 4);
        }
        p += 4;
    }
}
