// Network and text helpers shared by the protocol clients: URLs, name
// resolution, connecting with a time-out, Base64, hex and byte order.
#ifndef CASTKEEP_BASE_UTIL_H
#define CASTKEEP_BASE_UTIL_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

typedef struct {
    uint8_t has_ipv4;         // an IPv4 address was found
    uint8_t has_ipv6;         // an IPv6 address was found
    struct sockaddr_in ipv4;  // port left 0 for the caller
    struct sockaddr_in6 ipv6; // port left 0 for the caller
} NET_ADDR;

// Where the parts of a URL lie, as offsets into it (-1: absent). The one
// reading of a URL that connecting, stripping and masking all take, so
// that what is masked is what is sent as credentials. A password may hold
// '/', '?', '#', ':' and '@' unencoded: the user info runs to the last '@'
// that a host follows, and its first ':' ends the user name. Where a URL
// can be read two ways (its authority up to the first '/', '?' or '#' is
// a valid one, with or without a user info, yet an '@' after it also ends
// a user info with a password), it is ambiguous: url_split gives it no
// host and url_mask_password hides the secrets of both readings.
typedef struct {
    int auth;      // first character after "scheme:" and up to two '/'; -1: no scheme
    int at;        // the '@' that ends the user info
    int pass;      // first character of the password (after the user name's ':')
    int host;      // first character of the host (after '[' for an IPv6 literal)
    int host_len;  // its length, brackets excluded
    int port;      // the port's value (65536 when too large)
    int path;      // start of the path: its '/', '?' or '#'
    int query;     // its '?'
    int end;       // end of the URL proper; librtmp's options follow after a blank
    int ambiguous; // read two ways: to be refused
    int plain_end; // when ambiguous: the first '/', '?' or '#', where the plain reading's path starts
} URL_PARTS;
// Reads url into u; returns !u->ambiguous.
bool url_parse(const char *url, URL_PARTS *u);
// One option of a query: the key and value as written (value_len -1
// without '=').
typedef struct {
    const char *key;
    int key_len;
    const char *value;
    int value_len;
} URL_OPTION;
// Reads the option at *pos, before end, and moves *pos past it; false when
// none is left. Options are separated by '&' or "&amp;" (as an XML file
// writes '&'); a ';' is part of a value. Empty ones are passed over.
bool url_query_next(const char **pos, const char *end, URL_OPTION *opt);
// The option's key, percent-decoded and cut to size - 1, into out.
char *url_option_key(const URL_OPTION *opt, char *out, int size);
// Splits a URL; every output may be null. port is -1 when absent.
// Returns false when a part asked for did not fit its output (and was
// cut): such a part must not be used.
bool url_split(const char *url, char *scheme, int scheme_size, char *user, int user_size,
               char *pass, int pass_size, char *host, int host_size, int *port, char *path,
               int path_size);
// A source URL's parts as a client connects with them.
typedef struct {
    char scheme[32];
    char user[64];
    char pass[64];
    char host[100];
    int port; // -1 when the URL gives none
    char path[200];
} URL_CONN;
// Splits url into c; false, with one ERROR line tagged who, when a part
// is too long for its field (nothing is connected then).
bool url_split_conn(const char *url, URL_CONN *c, const char *who);
// Copies url with "***" in place of the password of its user info (as
// url_parse reads it), of the value of every query option whose name
// holds a secret (passphrase, password, pwd, token, key ...: however the
// name was written, in any case or %-encoded) and of librtmp's secret
// options (" conn=", " pageUrl=", " token=", ...). A copy cut to out_size
// loses what follows, never shows a secret.
char *url_mask_password(const char *url, char *out, size_t out_size);
// Copies free text (a received message, librtmp's option values) with
// every URL in it masked as url_mask_password masks it, and the secret
// options of every other query ("trackID=1?token=...") as "***". A copy
// cut to out_size never shows a secret.
char *url_mask_text(const char *text, char *out, size_t out_size);
// An SRT stream id (decoded) with the password it may carry as "***":
// "read:cam:user:***", "#!::u=user,s=***".
char *url_mask_streamid(const char *id, char *out, size_t out_size);
// type 0 TCP, 1 UDP.
bool host_resolve(const char *host, int type, NET_ADDR *addr);
// Waits up to timeout_ms for events (POLLIN, POLLOUT) on fd: 1 when they
// came, 0 on time-out, -1 on error, SOCK_WAIT_STOP when castkeep stops or
// wake_fd (a stream's stop, base/sys_wake.h; -1 none) turns readable: the
// wait gives up at once.
#define SOCK_WAIT_STOP (-2)
int sock_wait(int fd, short events, int timeout_ms, int wake_fd = -1);
// Connected (blocking) socket, or -1 on failure, time-out or stop (errno
// ECANCELED then). Sends on it time out after timeout_ms.
int tcp_connect_timeout(const struct sockaddr *addr, uint32_t timeout_ms, int wake_fd = -1);
// Resolves host and connects to port, IPv4 preferred. addr (may be null)
// gets the addresses with the port set, *family the one used. Returns the
// socket, or -1 on failure.
int tcp_connect_host(const char *host, int port, uint32_t timeout_ms, NET_ADDR *addr, int *family,
                     int wake_fd = -1);
bool is_ipv4_text(const char *text);
bool is_ipv6_text(const char *text);
bool is_ip_text(const char *text);
int base64_encode(const uint8_t *data, int len, char *out, int out_size);
int base64_decode(const char *text, int text_len, uint8_t *out, int out_size);
int bin_to_hex_str(const uint8_t *data, int len, char *out, int out_size);
char *to_lower_str(char *text);
char *to_upper_str(char *text);
int url_decode(char *out, const char *text, int count);
// Value of one hexadecimal digit, -1 for any other character.
int hex_char_value(char c);
// Appends formatted text to buf at *off within size; false (and *off set
// to size) when it does not fit.
bool str_appendf(char *buf, int size, int *off, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

uint8_t rb8(const uint8_t *p);
uint16_t rb16(const uint8_t *p);
uint32_t rb32(const uint8_t *p);
uint64_t rb64(const uint8_t *p);
int wb8(uint8_t *p, uint8_t v);
int wb16(uint8_t *p, uint16_t v);
int wb32(uint8_t *p, uint32_t v);

#endif
