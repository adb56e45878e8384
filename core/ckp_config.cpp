// This file implements the configuration reader.
#include "core/ckp_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/hxml.h"
#include "base/log.h"
#include "base/sys_os.h"

int ckp_get_file_format(const char *text)
{
    if (text == NULL) {
        return FILEFMT_AVI;
    }
    if (strcasecmp(text, "mp4") == 0) {
        return FILEFMT_MP4;
    }
    if (strcasecmp(text, "ts") == 0) {
        return FILEFMT_TS;
    }
    return FILEFMT_AVI;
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

static void cfg_int(XMLN *parent, const char *name, int32_t *out)
{
    const char *t = cfg_text(parent, name);
    if (t != NULL) {
        *out = (int32_t)strtol(t, NULL, 10);
    }
}

// Trailing blanks of a value are dropped (an element written over several
// lines), except for the password, which is taken as written.
static void cfg_str(XMLN *parent, const char *name, char *out, size_t size, bool trim)
{
    const char *t = cfg_text(parent, name);
    if (t == NULL) {
        return;
    }
    str_copy(out, size, t);
    size_t n = strlen(out);
    while (trim && n > 0 && strchr(" \t\r\n", out[n - 1]) != NULL) {
        out[--n] = '\0';
    }
}

static void cfg_read_stream(XMLN *node, CKP_STREAM *s)
{
    cfg_str(node, "url", s->url, sizeof(s->url), true);
    cfg_str(node, "user", s->user, sizeof(s->user), true);
    cfg_str(node, "pass", s->pass, sizeof(s->pass), false);
    cfg_str(node, "savepath", s->savepath, sizeof(s->savepath), true);
    char fmt[16] = "";
    cfg_str(node, "filefmt", fmt, sizeof(fmt), true);
    s->filefmt = ckp_get_file_format(fmt);
    cfg_int(node, "framerate", &s->framerate);
    cfg_int(node, "recordsize", &s->recordsize);
    cfg_int(node, "recordtime", &s->recordtime);
    cfg_int(node, "fragment", &s->fragment);
    cfg_int(node, "fragment_duration", &s->fragment_duration);
    cfg_int(node, "reconnect_max", &s->reconnect_max);
    cfg_int(node, "keep_days", &s->keep_days);
    cfg_int(node, "keep_mb", &s->keep_mb);
    cfg_int(node, "min_free_mb", &s->min_free_mb);
}

bool ckp_read_config(const char *path, CKP_CONFIG *cfg)
{
    if (path == NULL || path[0] == '\0') {
        path = "castkeep.cfg";
    }
    FILE *fp = fopen(path, "rb");
    if (fp == NULL) {
        log_print(LOG_DEBUG, "%s, open file %s failed\r\n", "ckp_read_config", path);
        return false;
    }
    long len = -1;
    if (fseek(fp, 0, SEEK_END) == 0) {
        len = ftell(fp);
    }
    // Configuration files are small; refuse anything absurd.
    if (len <= 0 || len > 16 * 1024 * 1024 || fseek(fp, 0, SEEK_SET) != 0) {
        fclose(fp);
        return false;
    }
    char *buf = (char *)malloc((size_t)len + 1);
    if (buf == NULL) {
        fclose(fp);
        return false;
    }
    size_t rlen = fread(buf, 1, (size_t)len, fp);
    fclose(fp);
    if (rlen == 0) {
        log_print(LOG_ERROR, "%s, rlen = %d, len = %d\r\n", "ckp_read_config", (int)rlen, (int)len);
        free(buf);
        return false;
    }
    buf[rlen] = '\0';
    XMLN *root = xxx_hxml_parse(buf, (int)rlen);
    if (root == NULL) {
        free(buf);
        return false;
    }

    int32_t v = 0;
    cfg_int(root, "log_enable", &v);
    cfg->log_enable = (uint8_t)v;
    cfg_int(root, "log_level", &cfg->log_level);
    cfg_str(root, "status_file", cfg->status_file, sizeof(cfg->status_file), true);

    CKP_STREAM *tail = NULL;
    for (XMLN *n = xml_node_get(root, "castkeep"); n != NULL; n = n->next) {
        if (n->name == NULL || strcasecmp(n->name, "castkeep") != 0) {
            break;
        }
        if (cfg->stream_count >= CKP_MAX_STREAMS) {
            break;
        }
        CKP_STREAM *s = (CKP_STREAM *)calloc(1, sizeof(CKP_STREAM));
        if (s == NULL) {
            break;
        }
        cfg_read_stream(n, s);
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
    xml_node_del(root);
    free(buf);
    return true;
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
