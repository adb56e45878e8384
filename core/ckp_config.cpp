// This file implements the configuration reader, which also names every
// mistake it finds in the file so that the log says why a setting has no
// effect.
#include "core/ckp_config.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "base/hxml.h"
#include "base/log.h"
#include "base/sys_os.h"
#include "base/util.h"

int ckp_get_file_format(const char *text)
{
    int fmt = ckp_format_by_name(text);
    return fmt >= 0 ? fmt : 0; // the first container is the default
}

// Elements the reader knows, at the root and in a stream element.
static const char *const g_root_names[] = {"log_enable", "log_level",   "max_streams",
                                           "status_file", "castkeep", NULL};
static const char *const g_stream_names[] = {
    "url",        "user",     "pass",     "savepath",          "filefmt",       "framerate",
    "recordsize", "recordtime", "fragment", "fragment_duration", "reconnect_max", "keep_days",
    "keep_mb",    "min_free_mb", NULL};

// Records one mistake: where (0 the root, else the stream element's
// position), the element, its value as written (on one line, cut for the
// log, a URL's password masked) and what the reader made of it.
static void cfg_note(CKP_CONFIG *cfg, int stream, const char *name, const char *value,
                     const char *what)
{
    if (cfg->note_count++ >= CKP_NOTES) {
        return;
    }
    char where[32] = "";
    if (stream > 0) {
        snprintf(where, sizeof(where), "castkeep %d: ", stream);
    }
    char shown[512];
    url_mask_password(value != NULL ? value : "", shown, sizeof(shown));
    size_t n = strlen(shown);
    while (n > 0 && strchr(" \t\r\n", shown[n - 1]) != NULL) {
        shown[--n] = '\0';
    }
    for (char *p = shown; *p != '\0'; p++) {
        if ((unsigned char)*p < 0x20) {
            *p = ' ';
        }
    }
    snprintf(cfg->notes[cfg->note_count - 1], CKP_NOTE_LEN, "%s, %s<%.64s> \"%.96s\": %s",
             "ckp_read_config", where, name, shown, what);
}

// A name that looks like it holds a password (a typo of pass, say): its
// value is never shown.
static bool cfg_secret_name(const char *name)
{
    static const char *const words[] = {"pass", "pwd", "secret", "key", "token"};
    for (const char *w : words) {
        if (strcasestr(name, w) != NULL) {
            return true;
        }
    }
    return false;
}

// Text of a child element, or null when absent or without text.
static const char *cfg_text(XMLN *parent, const char *name)
{
    XMLN *n = xml_node_get(parent, name);
    if (n == NULL || n->data == NULL || n->data_len <= 0) {
        return NULL;
    }
    return n->data;
}

// Reads a decimal number as strtol does (what it reads is what counts),
// noting text that is not a whole number or a value outside lo..hi.
// Returns the value before it is cut to 32 bits, LONG_MIN when absent.
static long cfg_int(CKP_CONFIG *cfg, int stream, XMLN *parent, const char *name, int32_t *out,
                    long lo, long hi, const char *outside)
{
    const char *t = cfg_text(parent, name);
    if (t == NULL) {
        return LONG_MIN;
    }
    char *end = NULL;
    errno = 0;
    long v = strtol(t, &end, 10);
    bool overflow = errno == ERANGE;
    while (*end != '\0' && strchr(" \t\r\n", *end) != NULL) {
        end++;
    }
    *out = (int32_t)v;
    char what[160];
    if (end == t || *end != '\0') {
        snprintf(what, sizeof(what), "not a whole number, read as %d", (int)*out);
        cfg_note(cfg, stream, name, t, what);
    } else if (overflow || v < lo || v > hi) {
        snprintf(what, sizeof(what), "outside %ld..%ld, %s", lo, hi, outside);
        cfg_note(cfg, stream, name, t, what);
    }
    return v;
}

// Trailing blanks of a value are dropped (an element written over several
// lines), except for the password, which is taken as written. A longer
// text than the field holds is cut and noted (a password without its
// value).
static void cfg_str(CKP_CONFIG *cfg, int stream, XMLN *parent, const char *name, char *out,
                    size_t size, bool trim)
{
    const char *t = cfg_text(parent, name);
    if (t == NULL) {
        return;
    }
    size_t n = strlen(t);
    while (trim && n > 0 && strchr(" \t\r\n", t[n - 1]) != NULL) {
        n--;
    }
    str_ncopy(out, size, t, n);
    if (n >= size) {
        char what[64];
        snprintf(what, sizeof(what), "longer than %d characters, cut", (int)size - 1);
        cfg_note(cfg, stream, name, trim ? t : "***", what);
    }
}

// Notes children the reader does not know, and elements given twice (the
// first one counts). The stream elements at the root are left to the
// stream walk.
static void cfg_check_names(CKP_CONFIG *cfg, int stream, XMLN *parent, const char *const *known)
{
    for (XMLN *n = parent->f_child; n != NULL; n = n->next) {
        if (n->type != NTYPE_TAG || n->name == NULL) {
            continue;
        }
        const char *value = n->data != NULL && n->data_len > 0 ? n->data : "";
        int k = 0;
        while (known[k] != NULL && strcasecmp(known[k], n->name) != 0) {
            k++;
        }
        if (cfg_secret_name(n->name)) {
            value = "***";
        }
        if (known[k] == NULL) {
            cfg_note(cfg, stream, n->name, value, "unknown element, ignored");
            continue;
        }
        if (strcasecmp(n->name, "castkeep") == 0) {
            continue;
        }
        for (XMLN *p = parent->f_child; p != n; p = p->next) {
            if (p->type == NTYPE_TAG && p->name != NULL && strcasecmp(p->name, n->name) == 0) {
                cfg_note(cfg, stream, n->name, value, "given twice, the first one counts");
                break;
            }
        }
    }
}

static void cfg_read_stream(CKP_CONFIG *cfg, int stream, XMLN *node, CKP_STREAM *s)
{
    cfg_check_names(cfg, stream, node, g_stream_names);
    // A URL is never cut (the cut one could name another host, or end in
    // the middle of a password): one that does not fit is kept masked, to
    // be refused at start.
    const char *url = cfg_text(node, "url");
    size_t url_len = url != NULL ? strlen(url) : 0;
    while (url_len > 0 && strchr(" \t\r\n", url[url_len - 1]) != NULL) {
        url_len--;
    }
    if (url_len >= sizeof(s->url)) {
        s->url_too_long = (int32_t)url_len;
        url_mask_password(url, s->url, sizeof(s->url));
        char what[64];
        snprintf(what, sizeof(what), "longer than %d characters, not recorded",
                 (int)sizeof(s->url) - 1);
        cfg_note(cfg, stream, "url", url, what);
    } else {
        cfg_str(cfg, stream, node, "url", s->url, sizeof(s->url), true);
    }
    cfg_str(cfg, stream, node, "user", s->user, sizeof(s->user), true);
    cfg_str(cfg, stream, node, "pass", s->pass, sizeof(s->pass), false);
    cfg_str(cfg, stream, node, "savepath", s->savepath, sizeof(s->savepath), true);
    struct stat st;
    if (s->savepath[0] != '\0' && (stat(s->savepath, &st) != 0 || !S_ISDIR(st.st_mode))) {
        cfg_note(cfg, stream, "savepath", s->savepath,
                 "no such folder, nothing can be recorded there");
    }
    char fmt[16] = "";
    cfg_str(cfg, stream, node, "filefmt", fmt, sizeof(fmt), true);
    s->filefmt = ckp_get_file_format(fmt);
    if (fmt[0] != '\0' && ckp_format_by_name(fmt) < 0) {
        char why[96];
        snprintf(why, sizeof(why), "not %s: %s is written", ckp_format_names(),
                 ckp_file_ext(s->filefmt));
        cfg_note(cfg, stream, "filefmt", fmt, why);
    }
    cfg_int(cfg, stream, node, "framerate", &s->framerate, 0, 1000,
            "frame rate taken as written");
    cfg_int(cfg, stream, node, "recordsize", &s->recordsize, 0, INT32_MAX,
            "a negative size never splits");
    cfg_int(cfg, stream, node, "recordtime", &s->recordtime, 0, 366 * 86400,
            "a negative time never splits");
    cfg_int(cfg, stream, node, "fragment", &s->fragment, 0, 1, "any other value than 0 is on");
    cfg_int(cfg, stream, node, "fragment_duration", &s->fragment_duration, 0, 3600000,
            "below 1000 gives 1 s fragments");
    cfg_int(cfg, stream, node, "reconnect_max", &s->reconnect_max, 0, 3600,
            "0 or less waits 10 s at most, more than 3600 waits 3600 s");
    cfg_int(cfg, stream, node, "keep_days", &s->keep_days, 0, 36500, "0 or less keeps every day");
    cfg_int(cfg, stream, node, "keep_mb", &s->keep_mb, 0, INT32_MAX, "0 or less sets no limit");
    cfg_int(cfg, stream, node, "min_free_mb", &s->min_free_mb, 0, INT32_MAX,
            "0 or less sets no limit");
    if (s->fragment != 0 && !ckp_format_fragments(s->filefmt)) {
        cfg_note(cfg, stream, "fragment", cfg_text(node, "fragment"),
                 "only MP4 files are fragmented, no effect");
    }
}

// Reads the first run of stream elements, up to max_streams entries with
// a url; stream elements past the limit or after another element are
// noted, as they are not recorded.
static void cfg_read_streams(CKP_CONFIG *cfg, XMLN *root)
{
    CKP_STREAM *tail = NULL;
    int position = 0;
    bool run_over = false; // another element ended the first run
    bool seen = false;
    for (XMLN *n = root->f_child; n != NULL; n = n->next) {
        if (n->type != NTYPE_TAG || n->name == NULL) {
            continue;
        }
        if (strcasecmp(n->name, "castkeep") != 0) {
            run_over = run_over || seen;
            continue;
        }
        seen = true;
        position++;
        if (run_over) {
            cfg_note(cfg, position, "castkeep", "",
                     "after another element: only the first run of castkeep elements is read");
            continue;
        }
        if (cfg->stream_count >= cfg->max_streams) {
            char what[96];
            snprintf(what, sizeof(what), "more than max_streams (%d), not recorded",
                     (int)cfg->max_streams);
            cfg_note(cfg, position, "castkeep", "", what);
            continue;
        }
        CKP_STREAM *s = (CKP_STREAM *)calloc(1, sizeof(CKP_STREAM));
        if (s == NULL) {
            break;
        }
        cfg_read_stream(cfg, position, n, s);
        if (s->url[0] == '\0') {
            free(s);
            continue;
        }
        if (tail == NULL) {
            cfg->streams = s;
        } else {
            tail->next = s;
        }
        tail = s;
        cfg->stream_count++;
    }
}

bool ckp_read_config(const char *path, CKP_CONFIG *cfg)
{
    if (path == NULL || path[0] == '\0') {
        path = "castkeep.cfg";
    }
    cfg->note_count = 0;
    cfg->max_streams = CKP_STREAMS_DEFAULT;
    FILE *fp = fopen(path, "rb");
    if (fp == NULL) {
        LOGF(LOG_ERROR, "open file %s failed: %s", path, strerror(errno));
        return false;
    }
    struct stat st;
    long len = -1;
    const char *why = NULL;
    if (fstat(fileno(fp), &st) != 0 || S_ISDIR(st.st_mode)) {
        why = strerror(S_ISDIR(st.st_mode) ? EISDIR : errno);
    } else if (fseek(fp, 0, SEEK_END) != 0 || (len = ftell(fp)) < 0 ||
               fseek(fp, 0, SEEK_SET) != 0) {
        why = strerror(errno);
    } else if (len == 0) {
        why = "the file is empty";
    } else if (len > 16 * 1024 * 1024) {
        why = "larger than 16 MiB, not a configuration"; // files are small: refuse the absurd
    }
    if (why != NULL) {
        LOGF(LOG_ERROR, "cannot read %s: %s", path, why);
        fclose(fp);
        return false;
    }
    char *buf = (char *)malloc((size_t)len + 1);
    if (buf == NULL) {
        LOGF(LOG_ERROR, "cannot read %s: no memory for %ld bytes", path, len);
        fclose(fp);
        return false;
    }
    size_t rlen = fread(buf, 1, (size_t)len, fp);
    int read_errno = ferror(fp) ? errno : 0;
    fclose(fp);
    if (rlen == 0) {
        LOGF(LOG_ERROR, "rlen = %d, len = %d: %s", (int)rlen, (int)len,
             read_errno != 0 ? strerror(read_errno) : "nothing could be read");
        free(buf);
        return false;
    }
    buf[rlen] = '\0';
    // A malformed document is named by the XML reader, with its line and
    // column; a text with no element at all is said here.
    int parsed = 0;
    XMLN *root = hxml_parse_tree(buf, (int)rlen, &parsed);
    if (root == NULL) {
        if (parsed == 0) {
            LOGF(LOG_ERROR, "cannot read %s: it holds no element", path);
        }
        free(buf);
        return false;
    }

    cfg_check_names(cfg, 0, root, g_root_names);
    int32_t v = 0;
    cfg_int(cfg, 0, root, "log_enable", &v, 0, 255, "only its low 8 bits count");
    cfg->log_enable = (uint8_t)v;
    cfg_int(cfg, 0, root, "log_level", &cfg->log_level, LOG_TRACE, LOG_FATAL,
            "above 5 writes nothing, below 0 everything");
    long ms = cfg_int(cfg, 0, root, "max_streams", &cfg->max_streams, 1, CKP_STREAMS_LIMIT,
                      "held to that range");
    if (ms != LONG_MIN) {
        cfg->max_streams = (int32_t)(ms < 1 ? 1 : ms > CKP_STREAMS_LIMIT ? CKP_STREAMS_LIMIT : ms);
    }
    cfg_str(cfg, 0, root, "status_file", cfg->status_file, sizeof(cfg->status_file), true);
    cfg_read_streams(cfg, root);
    xml_node_del(root);
    free(buf);
    return true;
}

void ckp_log_config_notes(const CKP_CONFIG *cfg)
{
    int kept = cfg->note_count < CKP_NOTES ? cfg->note_count : CKP_NOTES;
    for (int i = 0; i < kept; i++) {
        log_print(LOG_WARN, "%s", cfg->notes[i]);
    }
    if (cfg->note_count > kept) {
        log_print(LOG_WARN, "%s, %d more mistakes in the configuration not listed",
                  "ckp_read_config", cfg->note_count - kept);
    }
}

void ckp_free_streams(CKP_CONFIG *cfg)
{
    CKP_STREAM *s = cfg->streams;
    while (s != NULL) {
        CKP_STREAM *next = s->next;
        free(s);
        s = next;
    }
    cfg->streams = NULL;
    cfg->stream_count = 0;
}
